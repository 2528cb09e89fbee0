// Malformed payloads in, exact decode error texts out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel::pb;
using wire_test::decode_outcome;
using wire_test::from_hex;

// Each row pairs a label with a decoder closure, a hex payload and the expected error text. The
// decoder returns the outcome string from decode_outcome, which is "ok" on success (see the
// nesting tests). Rows of different message types share the `decode` column because each closure
// erases its type.
struct MalformedCase {
  const char* what;
  std::function<std::string(std::span<const std::uint8_t>)> decode;
  const char* hex;
  const char* error;  // after "failed to decode Protobuf message: "
};

// Returns a captureless lambda that fixes M. This lets one kCases row name its target type inline
// while every row keeps the same std::function signature.
template <typename M>
auto as() {
  return [](std::span<const std::uint8_t> payload) { return decode_outcome<M>(payload); };
}

// Keys follow the protobuf rule field << 3 | wire type, so 0x10 is field 2 as a varint (reported
// as SpaceSpec.dtype) and 0x1E carries wire type 6. Errors inside a known field are prefixed with
// Message.field frames, innermost first: "TextSpec.charset: SpaceSpec.spec: ...". Errors in keys
// and unknown fields carry no frame at all. The varint rows overflow in two ways: an eleventh
// byte, or a tenth byte above 1, which would need bits past 63. In "key above 32 bits", 0x10 sits
// in the fifth group, so the key is 0x10 << 28 = 4294967296.
const MalformedCase kCases[] = {
    // Varints and keys.
    {"key cut off", as<spaces_v1::SpaceSpec>(), "80", "invalid varint"},
    {"value cut off", as<spaces_v1::SpaceSpec>(), "10 FF", "SpaceSpec.dtype: invalid varint"},
    {"eleven-byte varint", as<spaces_v1::DiscreteSpec>(), "08 80 80 80 80 80 80 80 80 80 80 01",
     "DiscreteSpec.n: invalid varint"},
    {"tenth byte above 1", as<spaces_v1::DiscreteSpec>(), "08 FF FF FF FF FF FF FF FF FF 02",
     "DiscreteSpec.n: invalid varint"},
    {"key above 32 bits", as<spaces_v1::SpaceSpec>(), "80 80 80 80 10",
     "invalid key value: 4294967296"},
    {"wire type 6", as<spaces_v1::SpaceSpec>(), "1E", "invalid wire type value: 6"},
    {"wire type 7 on a known field", as<spaces_v1::SpaceSpec>(), "0F",
     "invalid wire type value: 7"},
    {"field number 0", as<spaces_v1::SpaceSpec>(), "02 00", "invalid tag value: 0"},
    // Wire types of known fields.
    {"string sent as varint", as<core_v1::ShutdownRequest>(), "08 01",
     "ShutdownRequest.reason: invalid wire type: Varint (expected LengthDelimited)"},
    {"enum sent delimited", as<spaces_v1::SpaceSpec>(), "12 00",
     "SpaceSpec.dtype: invalid wire type: LengthDelimited (expected Varint)"},
    {"double arm sent as varint", as<spaces_v1::MetaValue>(), "10 00",
     "MetaValue.kind: invalid wire type: Varint (expected SixtyFourBit)"},
    {"repeated int64 sent as 32-bit", as<spaces_v1::MultiDiscreteSpec>(), "0D 00 00 00 00",
     "MultiDiscreteSpec.nvec: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"message arm as start group", as<spaces_v1::SpaceSpec>(), "5B 5C",
     "SpaceSpec.spec: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"bool arm as end group", as<spaces_v1::BoxSpec>(), "0C",
     "BoxSpec.bounds: invalid wire type: EndGroup (expected Varint)"},
    {"map entry sent as varint", as<spaces_v1::MetaMap>(), "08 01",
     "MetaMap.entries: invalid wire type: Varint (expected LengthDelimited)"},
    {"message field sent as 64-bit", as<core_v1::EnvContract>(), "09 00 00 00 00 00 00 00 00",
     "EnvContract.spec: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
    // Lengths past the end, and past the enclosing message.
    {"string longer than the payload", as<core_v1::ShutdownRequest>(), "0A 05 61",
     "ShutdownRequest.reason: buffer underflow"},
    {"double cut off", as<spaces_v1::MetaValue>(), "11 00 00 00",
     "MetaValue.kind: buffer underflow"},
    {"message longer than the payload", as<core_v1::EnvSpec>(), "12 05 08 01",
     "EnvSpec.action_space: buffer underflow"},
    {"packed run longer than the payload", as<spaces_v1::SpaceSpec>(), "0A 04 01 02",
     "SpaceSpec.shape: buffer underflow"},
    {"unknown delimited field past the end", as<spaces_v1::SpaceSpec>(), "7A 03 00",
     "buffer underflow"},
    {"unknown 64-bit field cut off", as<spaces_v1::SpaceSpec>(), "79 00 00", "buffer underflow"},
    {"unknown 32-bit field cut off", as<spaces_v1::SpaceSpec>(), "7D 00", "buffer underflow"},
    {"field runs past its message", as<core_v1::EnvSpec>(), "12 02 08 96 01",
     "EnvSpec.action_space: delimited length exceeded"},
    {"packed run ends inside a varint", as<spaces_v1::SpaceSpec>(), "0A 01 96 01",
     "SpaceSpec.shape: delimited length exceeded"},
    {"string runs past its message", as<spaces_v1::SpaceSpec>(), "72 02 1A 03 61 62 63",
     "SpaceSpec.spec: delimited length exceeded"},
    {"map entry runs past its field", as<spaces_v1::MetaMap>(), "0A 01 0A 01 61",
     "MetaMap.entries: delimited length exceeded"},
    {"truncated payload inside a nested arm", as<spaces_v1::SpaceSpec>(), "A2 01 04 0A 01",
     "SpaceSpec.spec: buffer underflow"},
    // Groups.
    {"end group without a start", as<spaces_v1::SpaceSpec>(), "7C", "unexpected end group tag"},
    {"end group of another number", as<spaces_v1::SpaceSpec>(), "7B 84 01",
     "unexpected end group tag"},
    {"group never closed", as<spaces_v1::SpaceSpec>(), "7B 08 01", "invalid varint"},
    {"bad key inside a group", as<spaces_v1::SpaceSpec>(), "7B 0E", "invalid wire type value: 6"},
    // UTF-8.
    {"byte FF in a charset", as<spaces_v1::TextSpec>(), "1A 01 FF",
     "TextSpec.charset: invalid string value: data is not UTF-8 encoded"},
    {"bad charset inside a spec", as<spaces_v1::SpaceSpec>(), "72 03 1A 01 FF",
     "TextSpec.charset: SpaceSpec.spec: invalid string value: data is not UTF-8 encoded"},
    {"overlong form", as<core_v1::ShutdownRequest>(), "0A 02 C0 80",
     "ShutdownRequest.reason: invalid string value: data is not UTF-8 encoded"},
    {"surrogate", as<core_v1::ShutdownRequest>(), "0A 03 ED A0 80",
     "ShutdownRequest.reason: invalid string value: data is not UTF-8 encoded"},
    {"above U+10FFFF", as<core_v1::ShutdownRequest>(), "0A 04 F4 90 80 80",
     "ShutdownRequest.reason: invalid string value: data is not UTF-8 encoded"},
    {"sequence cut off", as<core_v1::ShutdownRequest>(), "0A 02 E2 82",
     "ShutdownRequest.reason: invalid string value: data is not UTF-8 encoded"},
    {"map key not UTF-8", as<spaces_v1::MetaMap>(), "0A 03 0A 01 FF",
     "MetaMap.entries: invalid string value: data is not UTF-8 encoded"},
    {"repeated key not UTF-8", as<spaces_v1::DictSpec>(), "0A 01 61 0A 01 80",
     "DictSpec.keys: invalid string value: data is not UTF-8 encoded"},
    {"capability value not UTF-8", as<core_v1::HandshakeRequest>(), "1A 03 12 01 FE",
     "HandshakeRequest.capabilities: invalid string value: data is not UTF-8 encoded"},
    {"bad peer component inside a request", as<core_v1::HandshakeRequest>(), "12 03 0A 01 FF",
     "PeerInfo.component: HandshakeRequest.peer_info: invalid string value: data is not UTF-8 "
     "encoded"},
    {"length cut off deep inside metadata", as<core_v1::EnvSpec>(),
     "22 09 0A 07 0A 01 6B 12 02 1A 80",
     "MetaValue.kind: MetaMap.entries: EnvSpec.metadata: invalid varint"},
    {"bad text value in metadata", as<core_v1::EnvSpec>(), "22 0A 0A 08 0A 01 6B 12 03 1A 01 FF",
     "MetaValue.kind: MetaMap.entries: EnvSpec.metadata: invalid string value: data is not UTF-8 "
     "encoded"},
};

// EXPECT rather than ASSERT, so every row is checked in one run. The streamed label and hex
// identify which row disagreed.
TEST(MalformedInput, EachCaseFailsWithItsExactText) {
  for (const auto& c : kCases) {
    const auto payload = from_hex(c.hex);
    EXPECT_EQ(c.decode(payload), std::string("failed to decode Protobuf message: ") + c.error)
        << c.what << " [" << c.hex << "]";
  }
}

// Embedded levels alternate MetaList (field 6 of MetaValue) and MetaValue (field 1 of
// MetaList) below an outermost MetaValue; `levels` counts the embedded messages.
std::vector<std::uint8_t> nested_meta_lists(int levels) {
  // Built inside-out. The body starts as the empty innermost MetaValue, and each pass wraps it in
  // one more key and length prefix.
  std::vector<std::uint8_t> body;
  for (int level = levels; level >= 1; --level) {
    std::vector<std::uint8_t> outer;
    // Level 1 is wrapped last, so it becomes the outermost key. Odd levels use 0x32 (field 6,
    // length-delimited) and even levels use 0x0A (field 1). This makes the whole payload decode as
    // a MetaValue.
    outer.push_back(level % 2 == 1 ? 0x32 : 0x0A);
    std::uint64_t length = body.size();
    // Writes the length as a base-128 varint, low seven bits first, with the continuation bit set
    // on all but the last byte. The cast keeps only the low byte. For example, 300 becomes 0xAC
    // 0x02.
    while (length >= 0x80) {
      outer.push_back(static_cast<std::uint8_t>(length | 0x80));
      length >>= 7;
    }
    outer.push_back(static_cast<std::uint8_t>(length));
    outer.insert(outer.end(), body.begin(), body.end());
    body = std::move(outer);
  }
  return body;
}

// A payload with 100 embedded messages decodes. At 101, the decoder refuses to enter the last one.
TEST(MalformedInput, NestingStopsAtTheHundredAndFirstEmbeddedLevel) {
  EXPECT_EQ(decode_outcome<spaces_v1::MetaValue>(nested_meta_lists(100)), "ok");

  // There is one frame per embedded message: the first MetaList sits in MetaValue.kind, then 50
  // MetaValue/MetaList pairs follow, giving 1 + 2 × 50 = 101 frames. The map arm and list arm are
  // both reported under the oneof name `kind`.
  std::string expected = "failed to decode Protobuf message: MetaValue.kind: ";
  for (int i = 0; i < 50; ++i) expected += "MetaList.items: MetaValue.kind: ";
  expected += "recursion limit reached";
  EXPECT_EQ(decode_outcome<spaces_v1::MetaValue>(nested_meta_lists(101)), expected);
}

// Each map hop embeds three messages: a MetaMap in the MetaValue map arm, an entry in
// MetaMap.entries, and a MetaValue as the entry's value. The map entry therefore counts toward the
// depth limit like any message.
TEST(MalformedInput, MapLevelsCountTheEntry) {
  // MetaValue{map: MetaMap{entries: {"": MetaValue{...}}}}: three levels per map hop.
  auto nest = [](int hops) {
    // Writes each length as a single byte, which is correct only while every body stays under 128
    // bytes. That holds for two hops.
    std::vector<std::uint8_t> body;  // innermost MetaValue, empty
    auto wrap = [&](std::uint8_t key) {
      std::vector<std::uint8_t> outer{key, static_cast<std::uint8_t>(body.size())};
      outer.insert(outer.end(), body.begin(), body.end());
      body = std::move(outer);
    };
    for (int i = 0; i < hops; ++i) {
      // Wraps inside-out: first the value (field 2) around the inner MetaValue, then the entry
      // (field 1), then the map arm (field 7).
      wrap(0x12);  // entry value (2)
      wrap(0x0A);  // MetaMap entry (1)
      wrap(0x3A);  // MetaValue map arm (7)
    }
    return body;
  };
  // Lengths stay below 128 only for small chains; 33 hops = 99 levels, 34 = 102.
  auto deep = [&](int hops) {
    // Same construction as `nest`, but with varint lengths, so chains of 33 or more hops encode
    // correctly.
    std::vector<std::uint8_t> body;
    for (int i = 0; i < hops; ++i) {
      for (std::uint8_t key : {std::uint8_t{0x12}, std::uint8_t{0x0A}, std::uint8_t{0x3A}}) {
        std::vector<std::uint8_t> outer{key};
        std::uint64_t length = body.size();
        while (length >= 0x80) {
          outer.push_back(static_cast<std::uint8_t>(length | 0x80));
          length >>= 7;
        }
        outer.push_back(static_cast<std::uint8_t>(length));
        outer.insert(outer.end(), body.begin(), body.end());
        body = std::move(outer);
      }
    }
    return body;
  };
  // Where single-byte lengths suffice, both builders must agree. This checks the varint builder
  // against the plain one.
  EXPECT_EQ(nest(2), deep(2));
  EXPECT_EQ(decode_outcome<spaces_v1::MetaValue>(deep(33)), "ok");
  // Only the suffix is compared. Frames run innermost-first, so the tail holds the outermost hop:
  // its entry frame, then the outermost MetaValue's map arm.
  const std::string failed = decode_outcome<spaces_v1::MetaValue>(deep(34));
  EXPECT_TRUE(failed.ends_with("MetaMap.entries: MetaValue.kind: recursion limit reached"))
      << failed;
}

// 0x7B and 0x7C are the start-group and end-group keys of field 15, which SpaceSpec does not know.
// Skipped groups nested 100 deep pass, and 101 fail. The error has no field frames because the
// groups are unknown fields.
TEST(MalformedInput, NestedUnknownGroupsShareTheBudget) {
  auto groups = [](int depth) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(depth), 0x7B);  // start group 15
    bytes.insert(bytes.end(), static_cast<std::size_t>(depth), 0x7C);        // end group 15
    return bytes;
  };
  EXPECT_EQ(decode_outcome<spaces_v1::SpaceSpec>(groups(100)), "ok");
  EXPECT_EQ(decode_outcome<spaces_v1::SpaceSpec>(groups(101)),
            "failed to decode Protobuf message: recursion limit reached");
}

// "08 01" sends field 1 as a varint, where ShutdownRequest expects the length-delimited `reason`.
// The debug form lists the description and the stack as (message, field) pairs.
TEST(MalformedInput, ErrorDebugFormNamesTheStack) {
  auto decoded = tovrel::wire::decode<core_v1::ShutdownRequest>(
      std::span<const std::uint8_t>(from_hex("08 01")));
  // ASSERT stops the test here, so error() is only read when decoding actually failed.
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().to_debug_string(),
            "DecodeError { description: \"invalid wire type: Varint (expected LengthDelimited)\", "
            "stack: [(\"ShutdownRequest\", \"reason\")] }");
}

}  // namespace
