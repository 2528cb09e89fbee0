// Byte layouts of tovrel.model.v1 messages that peers rely on, decode rules particular to the
// package, malformed payloads with their exact texts, and the log rendering of replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "grpc/wire/messages/model_v1.hpp"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::pb;
using namespace tovrel::pb::model_v1;
using wire_test::decode_ok;
using wire_test::decode_outcome;
using wire_test::encode_hex;
using wire_test::from_hex;

// ---- Encoding ----

TEST(ModelEncoding, ReplyWritesKindFirstThenFiguresInNumberOrder) {
  // Encodes as the kind arm first (0x52, the error with Busy as 08 04 and the recoverable flag as
  // 18 01; the empty strings are not written), then request_id "q" as 2A 01 71, then the figures
  // in number order. in_flight 0 is still written (78 00) because it is present. Fields from 16 up
  // need two-byte keys, such as 80 01.
  JoinResponse reply;
  reply.kind = ModelError{ModelErrorCode::Busy, "", true, ""};
  reply.request_id = "q";
  reply.endpoint_total_ns = 1;
  reply.queue_ns = 2;
  reply.in_flight = 0;
  reply.adapter_ns = 3;
  reply.held_episodes = 4;
  reply.held_state_bytes = 5;
  EXPECT_EQ(encode_hex(reply),
            "52 04 08 04 18 01 2A 01 71 30 01 70 02 78 00 80 01 03 88 01 04 90 01 05");
  EXPECT_EQ(decode_ok<JoinResponse>(encode_hex(reply)), reply);

  // An arm holding an empty message is still written, as its key and a zero length. Its occurrence
  // is what selects the arm.
  JoinRequest grouped;
  grouped.kind = GroupedPredictRequest{};
  grouped.request_id = "q";
  EXPECT_EQ(encode_hex(grouped), "32 00 2A 01 71");
  JoinRequest reset;
  reset.kind = ResetAdapterRequest{};
  // With request_id left empty, only the arm is written.
  EXPECT_EQ(encode_hex(reset), "3A 00");

  JoinResponse reset_done;
  reset_done.kind = ResetAdapterResponse{};
  reset_done.request_id = "q";
  EXPECT_EQ(encode_hex(reset_done), "42 00 2A 01 71");
}

// Each row encodes one message with a single value set, showing which zero or empty values are
// still written. Optional figures and present sub-messages are written even when zero or empty.
// Plain scalars and empty strings are not.
TEST(ModelEncoding, FieldPresence) {
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    const char* hex;
  };
  const Case cases[] = {
      {"horizon 0 and no history are not sent", [] { return encode_hex(ResolveAdapterRequest{}); },
       ""},
      {"native chunk 0 is sent",
       [] {
         ResolveAdapterResponse m;
         m.native_chunk = 0;
         return encode_hex(m);
       },
       "08 00"},
      {"empty history needs are sent",
       [] {
         ResolveAdapterResponse m;
         m.history = ObservationHistoryNeeds{};
         return encode_hex(m);
       },
       "12 00"},
      {"negative predict step takes ten bytes",
       [] {
         // A negative int64 is written as a ten-byte varint of its 64-bit two's complement.
         PredictRequest m;
         m.step = -2;
         return encode_hex(m);
       },
       "28 FE FF FF FF FF FF FF FF FF 01"},
      {"episode seed 0 is sent, an empty id is not",
       [] {
         EpisodeInfo m;
         m.seed = 0;
         return encode_hex(m);
       },
       "10 00"},
      {"history frame step 0 is not sent",
       [] {
         ObservationHistoryFrame m;
         m.episode_info.emplace_back();
         return encode_hex(m);
       },
       "12 00"},
      {"an empty action of a chunk is still one element",
       [] {
         PredictResponse m;
         // Every element of a repeated message field is written, even an empty one, so the element
         // count survives a round trip.
         m.actions.resize(2);
         return encode_hex(m);
       },
       "12 00 12 00"},
      {"unset outcome writes nothing", [] { return encode_hex(GroupedPredictResult{}); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.hex) << c.what;
}

// ---- Decoding ----

TEST(ModelDecoding, KindArmsReplaceOrMerge) {
  EXPECT_EQ(decode_ok<JoinRequest>("2A 01 71"), (JoinRequest{.request_id = "q"}));

  // predict, then close: the predict content is gone.
  const auto request = decode_ok<JoinRequest>("12 02 28 01 22 00");
  EXPECT_EQ(request, (JoinRequest{.kind = CloseParticipantRequest{}}));

  // predict twice with one action each: one predict with both actions.
  const auto reply = decode_ok<JoinResponse>("12 05 12 03 0A 01 41 12 05 12 03 0A 01 42");
  const auto& predict = std::get<PredictResponse>(reply.kind);
  ASSERT_EQ(predict.actions.size(), 2u);
  EXPECT_EQ(predict.actions[0].leaves.at(0).as_string_view(), "A");
  EXPECT_EQ(predict.actions[1].leaves.at(0).as_string_view(), "B");

  // response, then error: the error only.
  EXPECT_EQ(decode_ok<GroupedPredictResult>("0A 00 12 02 08 0D"),
            (GroupedPredictResult{.outcome = ModelError{.code = ModelErrorCode::Closed}}));

  // An empty-message arm is set by its occurrence; a stray field inside it is skipped.
  EXPECT_EQ(decode_ok<JoinResponse>("1A 02 08 01"),
            (JoinResponse{.kind = ReleaseAdapterResponse{}}));
}

TEST(ModelDecoding, UnknownNumbersAreSkipped) {
  // Number 9 of the reply as a varint, a 64-bit value and a length-delimited value.
  EXPECT_EQ(decode_ok<JoinResponse>("48 01 49 00 00 00 00 00 00 00 00 4A 01 00 2A 01 71"),
            (JoinResponse{.request_id = "q"}));
  // Number 8 of the request (a reply-only arm number) likewise.
  EXPECT_EQ(decode_ok<JoinRequest>("42 00 40 05 2A 01 71"), (JoinRequest{.request_id = "q"}));
}

TEST(ModelDecoding, PresenceAndNumberWidths) {
  // held_episodes arrives as 5 + 2^32 in a five-byte varint and is kept as its low 32 bits, 5.
  // held_state_bytes is never sent, so it stays unset. Re-encoding writes the shortest form, 05.
  const auto reply = decode_ok<JoinResponse>("78 00 88 01 85 80 80 80 10");
  EXPECT_EQ(reply.in_flight, std::optional<std::uint32_t>(0));
  EXPECT_EQ(reply.held_episodes, std::optional<std::uint32_t>(5));
  EXPECT_EQ(reply.held_state_bytes, std::nullopt);
  EXPECT_EQ(encode_hex(reply), "78 00 88 01 05");

  EXPECT_EQ(decode_ok<PredictRequest>("28 FE FF FF FF FF FF FF FF FF 01").step,
            std::optional<std::int64_t>(-2));
  EXPECT_EQ(decode_ok<EpisodeInfo>("10 FF FF FF FF FF FF FF FF FF 01").seed,
            std::optional<std::int64_t>(-1));
  // A code with no named enumerator keeps its raw number.
  EXPECT_EQ(decode_ok<ModelError>("08 01").code, static_cast<ModelErrorCode>(1));
}

// ---- Malformed payloads ----

TEST(ModelDecoding, MalformedPayloadsFailWithTheirPath) {
  struct Case {
    const char* what;
    std::function<std::string(std::span<const std::uint8_t>)> decode;
    const char* hex;
    const char* error;  // after "failed to decode Protobuf message: "
  };
  // Fixed-type decoders shared by the rows below. Frames run innermost-first, and oneof arms
  // appear under the name JoinRequest.kind or JoinResponse.kind.
  const auto response = [](std::span<const std::uint8_t> p) {
    return decode_outcome<JoinResponse>(p);
  };
  const auto request = [](std::span<const std::uint8_t> p) {
    return decode_outcome<JoinRequest>(p);
  };
  const Case cases[] = {
      {"env id not UTF-8 in a resolve request", request, "0A 05 0A 03 12 01 FF",
       "AdapterContext.env_id: ResolveAdapterRequest.context: JoinRequest.kind: "
       "invalid string value: data is not UTF-8 encoded"},
      {"bad message of a group's error", response, "3A 07 0A 05 12 03 12 01 FF",
       "ModelError.message: GroupedPredictResult.outcome: GroupedPredictResponse.results: "
       "JoinResponse.kind: invalid string value: data is not UTF-8 encoded"},
      {"group error cut off", response, "3A 04 0A 02 12 05",
       "GroupedPredictResult.outcome: GroupedPredictResponse.results: JoinResponse.kind: "
       "buffer underflow"},
      {"two-byte key figure cut off", response, "88 01 FF",
       "JoinResponse.held_episodes: invalid varint"},
      {"in-flight sent as 64-bit", response, "79 00 00 00 00 00 00 00 00",
       "JoinResponse.in_flight: invalid wire type: SixtyFourBit (expected Varint)"},
      {"history row runs past its predict", request, "12 04 22 04 18 01",
       "PredictRequest.history: JoinRequest.kind: buffer underflow"},
      {"history step runs past its row", request, "12 05 22 01 18 96 01",
       "PredictRequest.history: JoinRequest.kind: delimited length exceeded"},
      {"environment spec of a resolve request", request, "0A 04 12 02 0A 05",
       "EnvSpec.id: ResolveAdapterRequest.env_spec: JoinRequest.kind: buffer underflow"},
  };
  // Each case decodes its hex and must produce the prefixed error text exactly; the label
  // identifies a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(from_hex(c.hex)),
              std::string("failed to decode Protobuf message: ") + c.error)
        << c.what;
  }
}

// ---- Log rendering ----

TEST(ModelRendering, ReplyKindsShowMemberNamesAndCodes) {
  // Codes with a name print as that name, and others print as their number. Oneof arms wrap their
  // content in the arm name, an unset oneof prints as None, and empty messages print as their type
  // name alone.
  EXPECT_EQ(to_debug_string(ModelError{.code = static_cast<ModelErrorCode>(1)}),
            "ModelError { code: 1, message: \"\", is_recoverable: false, debug_info: \"\" }");
  EXPECT_EQ(to_debug_string(
                JoinResponseKind{ModelError{.code = ModelErrorCode::Busy, .message = "full"}}),
            "Error(ModelError { code: Busy, message: \"full\", is_recoverable: false, debug_info: "
            "\"\" })");

  ResolveAdapterResponse resolved;
  resolved.native_chunk = 8;
  resolved.history = ObservationHistoryNeeds{.keys = {"image"}, .prunable = true};
  EXPECT_EQ(to_debug_string(JoinResponseKind{resolved}),
            "ResolveAdapter(ResolveAdapterResponse { native_chunk: Some(8), history: "
            "Some(ObservationHistoryNeeds { keys: [\"image\"], prunable: true }) })");

  GroupedPredictResponse grouped;
  grouped.results.emplace_back();
  grouped.results.push_back(GroupedPredictResult{.outcome = PredictResponse{}});
  EXPECT_EQ(
      to_debug_string(JoinResponseKind{grouped}),
      "GroupedPredict(GroupedPredictResponse { results: [GroupedPredictResult { outcome: None }, "
      "GroupedPredictResult { outcome: Response(PredictResponse { context: None, actions: [] }) }] "
      "})");

  EXPECT_EQ(to_debug_string(JoinResponseKind{ReleaseAdapterResponse{}}),
            "ReleaseAdapter(ReleaseAdapterResponse)");
  EXPECT_EQ(to_debug_string(JoinResponseKind{CloseParticipantResponse{}}),
            "Close(CloseParticipantResponse)");
  EXPECT_EQ(to_debug_string(JoinResponseKind{ResetAdapterResponse{}}),
            "ResetAdapter(ResetAdapterResponse)");
  EXPECT_EQ(to_debug_string(JoinResponseKind{}), "None");
}

}  // namespace
