// Byte layouts of tovrel.env.v1 messages that peers rely on, decode rules particular to the
// package, malformed payloads with their exact texts, and the log rendering of replies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "grpc/wire/messages/env_v1.hpp"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::pb;
using namespace tovrel::pb::env_v1;
using wire_test::decode_ok;
using wire_test::decode_outcome;
using wire_test::encode_hex;
using wire_test::from_hex;

// Builds a SpaceValue with one leaf per slab, in the given order, each slab copied into its own
// SharedBytes.
spaces_v1::SpaceValue leaves(std::initializer_list<std::string_view> slabs) {
  spaces_v1::SpaceValue value;
  for (const auto slab : slabs) value.leaves.push_back(wire::SharedBytes::copy_of(slab));
  return value;
}

// ---- Encoding ----

TEST(EnvEncoding, ErrorReplyStartsWithItsArmBeforeTheRequestId) {
  // The error arm is field 10 (52) with a five-byte body: code 2 as 08 02 and message "x" as 12 01
  // 78. The false flag, the empty debug text and the empty episode list are left out, and only
  // then comes the request id, field 5.
  JoinResponse reply;
  reply.kind = EnvError{EnvErrorCode::ENV_ERROR_CODE_INVALID_ACTION, "x", false, "", {}};
  reply.request_id = "r1";
  EXPECT_EQ(encode_hex(reply), "52 05 08 02 12 01 78 2A 02 72 31");

  // Timings follow the request id in number order, a measured zero included.
  reply.kind = EnvError{};
  reply.request_id = "r";
  reply.endpoint_total_ns = 0;
  reply.decode_ns = 5;
  reply.queue_ns = 300;
  // 52 00 is the empty error arm. 30 00 is endpoint_total_ns, field 6; 58 05 is decode_ns, field
  // 11; and 78 AC 02 is queue_ns, field 15, holding 300.
  EXPECT_EQ(encode_hex(reply), "52 00 2A 01 72 30 00 58 05 78 AC 02");
  // Decoding the same bytes gives back an equal reply, so the explicit zero timing keeps its
  // presence.
  EXPECT_EQ(decode_ok<JoinResponse>(encode_hex(reply)), reply);
}

// The kind arm leads even when its number is above the request id's: configure is field 6 (32) of
// a request and field 7 (3A) of a reply. An empty close arm is still written, while an empty
// request id is not.
TEST(EnvEncoding, OneofGoesFirstWhateverItsNumber) {
  JoinRequest configure;
  configure.kind = ConfigureEnvRequest{"v1"};
  configure.request_id = "a";
  EXPECT_EQ(encode_hex(configure), "32 04 0A 02 76 31 2A 01 61");

  JoinResponse configured;
  configured.kind = ConfigureEnvResponse{};
  configured.request_id = "a";
  EXPECT_EQ(encode_hex(configured), "3A 00 2A 01 61");

  JoinRequest close;
  close.kind = CloseEnvsRequest{};
  EXPECT_EQ(encode_hex(close), "22 00");
}

TEST(EnvEncoding, FieldPresenceAndPackedRuns) {
  struct Case {
    const char* what;
    std::function<std::string()> encode;
    const char* hex;
  };
  // Each case builds its message inside a lambda so it can set several fields, and its label is
  // streamed into any failure so a broken row is named.
  const Case cases[] = {
      {"default episode", [] { return encode_hex(EpisodeMetadata{}); }, ""},
      {"seed set to zero",
       [] {
         EpisodeMetadata m;
         // seed has presence, so a zero is written as 10 00, field 2.
         m.seed = 0;
         return encode_hex(m);
       },
       "10 00"},
      {"negative zero reward left out",
       [] {
         EpisodeMetadata m;
         // The reward has no presence: negative zero is expected to be left out like zero, while a
         // NaN is written as field 5 with eight bytes.
         m.cumulative_reward = -0.0;
         return encode_hex(m);
       },
       ""},
      {"NaN reward written",
       [] {
         EpisodeMetadata m;
         m.cumulative_reward = std::numeric_limits<double>::quiet_NaN();
         return encode_hex(m);
       },
       "29 00 00 00 00 00 00 F8 7F"},
      {"three rewards, one packed run",
       [] {
         StepResponse m;
         // The three doubles form one packed run under key 12 with length 18 hex, that is 24 = 3 ×
         // 8.
         m.rewards = {1.0, 0.0, -2.0};
         return encode_hex(m);
       },
       "12 18 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C0"},
      {"empty rewards and masks", [] { return encode_hex(StepResponse{}); }, ""},
      {"masks and lanes",
       [] {
         StepResponse m;
         m.terminated_mask = {0, 1};
         // All-zero masks are still written because they are non-empty. Lanes 3 and 300 take 03
         // and AC 02, three bytes under key 3A.
         m.truncated_mask = {0, 0};
         m.env_indices = {3, 300};
         return encode_hex(m);
       },
       "1A 02 00 01 22 02 00 00 3A 03 03 AC 02"},
      {"two leaves, the first empty",
       [] {
         StepRequest m;
         m.action = leaves({"", "\x01\x02"});
         return encode_hex(m);
       },
       "0A 06 0A 00 0A 02 01 02"},
      {"empty action is still written",
       [] {
         StepRequest m;
         m.action = spaces_v1::SpaceValue{};
         return encode_hex(m);
       },
       "0A 00"},
      {"empty frame is written, format too",
       [] {
         RenderResponse m;
         // An empty frame is present and so is written as 0A 00, unlike an absent one.
         m.frame = ByteVector{};
         m.format = RenderFormat::RENDER_FORMAT_PNG;
         return encode_hex(m);
       },
       "0A 00 10 01"},
      {"negative error code takes ten bytes",
       [] {
         EnvError m;
         m.code = static_cast<EnvErrorCode>(-1);
         return encode_hex(m);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"reset with seeds, lanes and ids",
       [] {
         ResetRequest m;
         // Seeds pack -1 in ten bytes and 7 in one, for length 0B = 11, and the timeout 500 is F4
         // 03. Episode ids are not packed, so each one, the empty one included, gets its own 2A
         // key.
         m.seeds = {-1, 7};
         m.timeout_ms = 500;
         m.env_indices = {0, 2};
         m.episode_ids = {"", "e"};
         return encode_hex(m);
       },
       "0A 0B FF FF FF FF FF FF FF FF FF 01 07 18 F4 03 22 02 00 02 2A 00 2A 01 65"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.hex) << c.what;
}

// ---- Decoding ----

TEST(EnvDecoding, UnknownNumbersBesideAStepReplyAreSkipped) {
  // Field 8 as a varint, field 9 length-delimited, then a step arm with one reward.
  const auto reply =
      decode_ok<JoinResponse>("40 07 4A 02 01 02 12 0A 12 08 00 00 00 00 00 00 F0 3F");
  const auto* step = std::get_if<StepResponse>(&reply.kind);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->rewards, std::vector<double>{1.0});
  // Equality with a reply holding only the step arm shows that the skipped fields 8 and 9 leave
  // nothing behind.
  EXPECT_EQ(reply, (JoinResponse{.kind = *step}));
}

// Repeated occurrences of the kind oneof: a different arm replaces the earlier one, while the same
// arm merges into it. Here a step with timeout 5 (10 05) is followed by a reset with timeout 7 (18
// 07).
TEST(EnvDecoding, KindArmsReplaceOrMerge) {
  // step, then reset: the reset only.
  auto request = decode_ok<JoinRequest>("12 02 10 05 0A 02 18 07");
  ASSERT_TRUE(std::holds_alternative<ResetRequest>(request.kind));
  EXPECT_EQ(std::get<ResetRequest>(request.kind).timeout_ms, 7u);

  // step twice: lanes append, the absent timeout of the second keeps the first.
  request = decode_ok<JoinRequest>("12 07 10 F4 03 1A 02 00 01 12 03 1A 01 02");
  // This is a step with timeout 500 and lanes 0 and 1, then a step carrying only lane 2; std::get
  // would throw if the arm were not a step.
  const auto& step = std::get<StepRequest>(request.kind);
  EXPECT_EQ(step.env_indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(step.timeout_ms, 500u);
}

TEST(EnvDecoding, RequestWithoutAKnownOperation) {
  EXPECT_EQ(decode_ok<JoinRequest>("2A 01 61"), (JoinRequest{.request_id = "a"}));
  // An operation under a number this schema lacks (as from a newer one) is skipped.
  EXPECT_EQ(decode_ok<JoinRequest>("3A 02 08 01 2A 01 61"), (JoinRequest{.request_id = "a"}));
  // On replies an empty payload leaves the kind as monostate, while 3A, field 7 there, selects the
  // configure arm even with an empty body.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_ok<JoinResponse>("").kind));
  EXPECT_TRUE(std::holds_alternative<ConfigureEnvResponse>(decode_ok<JoinResponse>("3A 00").kind));
}

// Optional fields keep presence: an explicit zero decode_ns or an empty frame decodes as set, and
// an absent one as nullopt. The format value 7 is kept as its number.
TEST(EnvDecoding, PresenceAndNumberWidths) {
  EXPECT_EQ(decode_ok<JoinResponse>("58 00").decode_ns, std::optional<std::uint64_t>(0));
  EXPECT_EQ(decode_ok<JoinResponse>("").decode_ns, std::nullopt);

  EXPECT_EQ(decode_ok<RenderResponse>("0A 00").frame, std::optional<ByteVector>(ByteVector{}));
  EXPECT_EQ(decode_ok<RenderResponse>("").frame, std::nullopt);
  EXPECT_EQ(decode_ok<RenderResponse>("10 07").format, static_cast<RenderFormat>(7));

  // env_index keeps the low 32 bits; seed is the ten-byte varint of -1.
  const auto episode =
      decode_ok<EpisodeMetadata>("18 83 80 80 80 10 10 FF FF FF FF FF FF FF FF FF 01");
  // The varint 83 80 80 80 10 is 3 + (0x10 << 28) = 3 + 2^32, so the low 32 bits kept are 3.
  EXPECT_EQ(episode.env_index, 3u);
  EXPECT_EQ(episode.seed, std::optional<std::int64_t>(-1));
  // Error code 8 is kept as its number.
  EXPECT_EQ(decode_ok<EnvError>("08 08").code, static_cast<EnvErrorCode>(8));
}

TEST(EnvDecoding, RepeatedAndReplacedFields) {
  // Two plain 64-bit rewards, then a packed run of one.
  const auto step = decode_ok<StepResponse>(
      "11 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 00 40 12 08 00 00 00 00 00 00 08 40");
  // The plain (11) and packed (12) encodings of rewards both append, in wire order.
  EXPECT_EQ(step.rewards, (std::vector<double>{1.0, 2.0, 3.0}));
  // terminated_mask is a single bytes field, not a repeated one: the second occurrence replaces
  // the first, so 01 is lost and 00 01 remains.
  EXPECT_EQ(decode_ok<StepResponse>("1A 01 01 1A 02 00 01").terminated_mask, (ByteVector{0, 1}));
  // Plain and packed lane indices mix too.
  EXPECT_EQ(decode_ok<StepResponse>("38 05 3A 02 01 02").env_indices,
            (std::vector<std::uint32_t>{5, 1, 2}));
  // An unknown field of the handshake answer is dropped.
  EXPECT_EQ(decode_ok<HandshakeResponse>("1A 01 00 0A 00"),
            (HandshakeResponse{.base = core_v1::HandshakeResponse{}}));
}

// Decoded action leaves point into the received buffer rather than into copies, and they share its
// ownership.
TEST(EnvDecoding, StepActionLeavesAreViewsOfThePayload) {
  JoinRequest request;
  request.kind = StepRequest{.action = leaves({"lane0lane1", "\x01\x00"}), .env_indices = {0, 1}};
  wire::SharedBytes kept;
  {
    // adopt hands the vector's storage to SharedBytes, so the leaf range can be compared with the
    // payload range below.
    const auto payload = wire::SharedBytes::adopt(wire::encode_to_vector(request));
    const auto decoded = wire::decode<JoinRequest>(payload);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    const auto& leaf = std::get<StepRequest>(decoded->kind).action->leaves.at(0);
    // Both ends of the leaf lie within the payload's bytes, so no copy was made.
    EXPECT_GE(leaf.data(), payload.begin());
    EXPECT_LE(leaf.end(), payload.end());
    // Copying the SharedBytes out of the scope keeps a reference to the payload storage past the
    // end of the block.
    kept = leaf;
  }
  // The leaf keeps the received buffer alive once the payload and message are gone.
  EXPECT_EQ(kept.as_string_view(), "lane0lane1");
}

// Nested MetaValue lists inside the final info of a completed episode: the innermost
// message of the chain sits at `level` embedded levels below the JoinResponse.
std::vector<std::uint8_t> final_info_chain(int level) {
  // Levels: StepResponse 1, EpisodeMetadata 2, MetaMap 3, entry 4, MetaValue 5, then a
  // MetaList and its item per 2 levels. An odd level ends in an empty item, an even one in
  // an empty list.
  spaces_v1::MetaValue value;
  // Odd levels end in a default MetaValue at level 5. Even levels start from an empty MetaList
  // arm, whose message sits at 6.
  int innermost = 5;
  if (level % 2 == 0) {
    value.kind = spaces_v1::MetaList{};
    innermost = 6;
  }
  // Each pass wraps the value in a list item, two levels deeper, and since the start shares the
  // level's parity the loop stops exactly at it. For 100 that is 6, 8, … 100, 47 passes; for 101
  // it is 5 to 101, 48 passes.
  while (innermost < level) {
    spaces_v1::MetaList list;
    list.items.push_back(std::move(value));
    value = spaces_v1::MetaValue{};
    value.kind = std::move(list);
    innermost += 2;
  }
  spaces_v1::MetaMap info;
  info.entries["k"] = std::move(value);
  EpisodeMetadata episode;
  episode.final_info = std::move(info);
  StepResponse step;
  step.completed_episodes.push_back(std::move(episode));
  JoinResponse reply;
  reply.kind = std::move(step);
  return wire::encode_to_vector(reply);
}

// A chain whose innermost message is 100 levels below the reply decodes, and one at 101 or 102
// fails. The path names fields innermost first, so only its outer part, ending at the reply's
// kind, is compared.
TEST(EnvDecoding, NestingBudgetCountsFromTheReply) {
  for (const int level : {99, 100}) {
    EXPECT_EQ(decode_outcome<JoinResponse>(final_info_chain(level)), "ok") << level;
  }
  for (const int level : {101, 102}) {
    const std::string outcome = decode_outcome<JoinResponse>(final_info_chain(level));
    EXPECT_TRUE(outcome.ends_with(
        "MetaValue.kind: MetaMap.entries: EpisodeMetadata.final_info: "
        "StepResponse.completed_episodes: JoinResponse.kind: recursion limit reached"))
        << level << ": " << outcome;
  }
}

// ---- Malformed payloads ----

TEST(EnvDecoding, MalformedPayloadsFailWithTheirPath) {
  struct Case {
    const char* what;
    std::function<std::string(std::span<const std::uint8_t>)> decode;
    const char* hex;
    const char* error;  // after "failed to decode Protobuf message: "
  };
  // Lambdas wrap decode_outcome for each message type so that cases decoding different types share
  // one table.
  const auto response = [](std::span<const std::uint8_t> p) {
    return decode_outcome<JoinResponse>(p);
  };
  const auto request = [](std::span<const std::uint8_t> p) {
    return decode_outcome<JoinRequest>(p);
  };
  // A read that passes the end of the whole buffer fails as buffer underflow or invalid varint.
  // One that crosses a length-delimited run while bytes follow fails as delimited length exceeded.
  // So the 5-byte rewards run ending the buffer underflows, but the second eight-byte read of the
  // 12-byte run, which a request id follows, exceeds the run.
  const Case cases[] = {
      {"reward sent as a varint", response, "12 02 10 01",
       "StepResponse.rewards: JoinResponse.kind: invalid wire type: Varint (expected "
       "SixtyFourBit)"},
      {"packed rewards not a multiple of 8 at the end", response, "12 07 12 05 00 00 00 00 00",
       "StepResponse.rewards: JoinResponse.kind: buffer underflow"},
      {"packed rewards not a multiple of 8 inside the reply", response,
       "12 0E 12 0C 00 00 00 00 00 00 00 00 00 00 00 00 2A 04 61 62 63 64",
       "StepResponse.rewards: JoinResponse.kind: delimited length exceeded"},
      {"request id not UTF-8", request, "2A 01 FF",
       "JoinRequest.request_id: invalid string value: data is not UTF-8 encoded"},
      {"episode id not UTF-8 in an error reply", response, "52 05 2A 03 0A 01 C3",
       "EpisodeMetadata.episode_id: EnvError.interrupted_episodes: JoinResponse.kind: "
       "invalid string value: data is not UTF-8 encoded"},
      {"timing sent length-delimited", response, "5A 00",
       "JoinResponse.decode_ns: invalid wire type: LengthDelimited (expected Varint)"},
      {"lane list ends inside a varint", request, "12 04 1A 02 01 80 2A 01 61",
       "StepRequest.env_indices: JoinRequest.kind: delimited length exceeded"},
      {"seed cut off", request, "0A 02 08 FF",
       "ResetRequest.seeds: JoinRequest.kind: invalid varint"},
      {"reset options with a cut-off key", request, "0A 03 12 01 FF",
       "ResetRequest.options: JoinRequest.kind: invalid varint"},
      {"action longer than its step", request, "12 03 0A 05 0A",
       "StepRequest.action: JoinRequest.kind: buffer underflow"},
      {"contract inside the handshake answer",
       [](auto p) { return decode_outcome<HandshakeResponse>(p); }, "12 02 10 80",
       "EnvContract.num_envs: HandshakeResponse.env_contract: invalid varint"},
  };
  // Each expected text is the fixed prefix followed by the field path, innermost first, and the
  // reason.
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(from_hex(c.hex)),
              std::string("failed to decode Protobuf message: ") + c.error)
        << c.what;
  }
}

// ---- Log rendering ----

TEST(EnvRendering, RepliesShowNamesFieldsAndPrintedCodes) {
  // The arm prints as its name wrapping the message, here with the code as Crashed and the newline
  // escaped; fields left at their defaults still print.
  EnvError error;
  error.code = EnvErrorCode::ENV_ERROR_CODE_CRASHED;
  error.message = "boom\n";
  EXPECT_EQ(to_debug_string(JoinResponseKind{error}),
            "Error(EnvError { code: Crashed, message: \"boom\\n\", is_recoverable: false, "
            "debug_info: \"\", interrupted_episodes: [] })");
  // A code outside the named values prints as its bare number.
  error.code = static_cast<EnvErrorCode>(8);
  EXPECT_TRUE(to_debug_string(error).starts_with("EnvError { code: 8, ")) << to_debug_string(error);
  // Peer texts show in the system's quoted form: NUL, invisible and combining characters and
  // bytes that are not UTF-8 are escaped, so a log line stays readable and unambiguous.
  error.message = std::string("a\0b\xE2\x80\x8B" "e\xCC\x81\xFF", 10);
  EXPECT_NE(to_debug_string(error).find("message: \"a\\0b\\u{200b}e\\u{301}\\xff\""), std::string::npos)
      << to_debug_string(error);

  // An absent optional prints as None, and a present one as Some(...).
  RenderResponse render;
  render.format = RenderFormat::RENDER_FORMAT_PNG;
  EXPECT_EQ(to_debug_string(render), "RenderResponse { frame: None, format: Png }");
  // A frame prints only its size, not its 4096 bytes.
  render.frame = ByteVector(4096, 0);
  render.format = static_cast<RenderFormat>(7);
  EXPECT_EQ(to_debug_string(render), "RenderResponse { frame: Some(<4096 bytes>), format: 7 }");

  EpisodeMetadata episode;
  episode.episode_id = "e";
  episode.seed = -3;
  // A double prints with a decimal point, as 2.0, and unset scalars such as env_index print their
  // defaults.
  episode.cumulative_reward = 2;
  episode.final_info = spaces_v1::MetaMap{};
  episode.final_info->entries["n"].kind = std::int64_t{1};
  EXPECT_EQ(to_debug_string(episode),
            "EpisodeMetadata { episode_id: \"e\", seed: Some(-3), env_index: 0, step_count: 0, "
            "cumulative_reward: 2.0, terminated: false, truncated: false, start_timestamp_ns: 0, "
            "end_timestamp_ns: 0, final_info: Some(MetaMap { entries: {\"n\": MetaValue { kind: "
            "Integer(1) }} }) }");

  StepResponse step;
  // Leaves print as lists of byte values, so one leaf holding byte 1 shows as [[1]].
  step.observation = leaves({"\x01"});
  step.rewards = {0.5};
  step.terminated_mask = {1};
  EXPECT_EQ(to_debug_string(JoinResponseKind{step}),
            "Step(StepResponse { observation: Some(SpaceValue { leaves: [[1]] }), rewards: [0.5], "
            "terminated_mask: [1], truncated_mask: [], infos: None, completed_episodes: [], "
            "env_indices: [] })");
  // An empty arm message prints its type name alone, and an unset kind prints None.
  EXPECT_EQ(to_debug_string(JoinResponseKind{ConfigureEnvResponse{}}),
            "Configure(ConfigureEnvResponse)");
  EXPECT_EQ(to_debug_string(JoinResponseKind{}), "None");
}

}  // namespace
