// The bytes we write: presence, oneof arms at their defaults, packing, maps, key sizes and
// exact lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/health_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel::pb;
using tovrel::wire::encoded_len;
using tovrel::wire::SharedBytes;
using wire_test::encode_hex;

// Checks both halves of the encoder against one expectation: the written bytes as spaced uppercase
// hex, and that encoded_len predicts exactly their count. A length function that drifts from the
// writer therefore fails here even when the bytes are right, and the expected hex is streamed into
// the failure message so the broken case is named.
template <typename M>
void expect_bytes(const M& message, const char* hex) {
  EXPECT_EQ(encode_hex(message), hex);
  EXPECT_EQ(encoded_len(message), wire_test::from_hex(hex).size()) << hex;
}

// Default messages write nothing, but a oneof arm or optional field holding its zero value is
// still written with its key. 08, 11, 1A and 20 are fields 1 to 4 with wire types varint, 64-bit,
// length-delimited and varint. A2 01 is field 20, length-delimited, whose number above 15 needs a
// two-byte key.
TEST(EncodeRules, DefaultsAreLeftOutButSetArmsAreWritten) {
  expect_bytes(spaces_v1::MetaValue{}, "");
  expect_bytes(spaces_v1::SpaceSpec{}, "");
  expect_bytes(spaces_v1::MetaValue{.kind = std::int64_t{0}}, "08 00");
  expect_bytes(spaces_v1::MetaValue{.kind = 0.0}, "11 00 00 00 00 00 00 00 00");
  expect_bytes(spaces_v1::MetaValue{.kind = std::string()}, "1A 00");
  expect_bytes(spaces_v1::MetaValue{.kind = false}, "20 00");
  expect_bytes(spaces_v1::BoxSpec{.bounds = false}, "08 00");
  expect_bytes(spaces_v1::SpaceSpec{.spec = spaces_v1::MultiBinarySpec{}}, "62 00");
  expect_bytes(spaces_v1::SpaceSpec{.spec = spaces_v1::MultiDiscreteSpec{}}, "6A 00");
  expect_bytes(spaces_v1::SpaceSpec{.spec = spaces_v1::DictSpec{}}, "A2 01 00");
  expect_bytes(spaces_v1::SpaceSpec{.spec = spaces_v1::TupleSpec{}}, "AA 01 00");
  expect_bytes(core_v1::EnvContract{.spec = core_v1::EnvSpec{}}, "0A 00");
  expect_bytes(core_v1::HandshakeResponse{.error_message = ""}, "2A 00");
  expect_bytes(health_v1::HealthCheckResponse{.status = health_v1::ServingStatus::SERVING},
               "08 01");
}

// In the packed shape below, the length 0D is 13 bytes: 01 for 1, AC 02 for 300 (low seven bits 2C
// plus the continuation bit, then 2) and ten bytes for -1.
TEST(EncodeRules, NumbersTakeTheirFullWidth) {
  // A negative enum is sign-extended: ten varint bytes, eleven with the key.
  const core_v1::EnvContract contract{.autoreset_mode = static_cast<core_v1::AutoresetMode>(-1)};
  expect_bytes(contract, "20 FF FF FF FF FF FF FF FF FF 01");
  expect_bytes(spaces_v1::DiscreteSpec{.n = -1}, "08 FF FF FF FF FF FF FF FF FF 01");
  // A uint32 maximum is unsigned, so it takes only five varint bytes, with no sign extension.
  expect_bytes(core_v1::EnvContract{.num_envs = 0xFFFFFFFFu}, "10 FF FF FF FF 0F");
  // Packed: one key, the summed length, the elements.
  expect_bytes(spaces_v1::SpaceSpec{.shape = {1, 300, -1}},
               "0A 0D 01 AC 02 FF FF FF FF FF FF FF FF FF 01");
  // An empty repeated field writes neither a key nor a zero length.
  expect_bytes(spaces_v1::MultiDiscreteSpec{}, "");
}

// A set double arm is written as key 11 plus eight little-endian bytes even for NaN and negative
// zero; the sign bit of -0.0 shows as the final 80.
TEST(EncodeRules, DoublesInArmsKeepEveryBitPattern) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encoded_len(spaces_v1::MetaValue{.kind = nan}), 9u);
  expect_bytes(spaces_v1::MetaValue{.kind = -0.0}, "11 00 00 00 00 00 00 00 80");
  expect_bytes(spaces_v1::MetaValue{.kind = 1.0}, "11 00 00 00 00 00 00 F0 3F");
}

// Elements of repeated bytes and message fields are written even when empty, each as its key and a
// zero length, so the element count survives a round trip.
TEST(EncodeRules, RepeatedBytesAndMessagesWriteEmptyElements) {
  spaces_v1::SpaceValue value;
  value.leaves = {SharedBytes(), SharedBytes::copy_of(std::string_view("\x01\x02", 2))};
  expect_bytes(value, "0A 00 0A 02 01 02");
  spaces_v1::MetaList list;
  list.items.emplace_back();
  expect_bytes(list, "0A 00");
}

// Map entries are length-delimited messages of key field 1 and value field 2 that drop defaults,
// so an empty key with a default value leaves the empty entry 0A 00. With key "a", the body is 0A
// 01 61 plus 12 02 08 00, seven bytes, or nine with its key and length.
TEST(EncodeRules, MapEntriesLeaveOutDefaultKeysAndValues) {
  spaces_v1::MetaMap map;
  map.entries[""] = spaces_v1::MetaValue{};
  expect_bytes(map, "0A 00");
  EXPECT_EQ(spaces_v1::meta_map_encoded_len(1, map.entries), 2u);

  map.entries.clear();
  map.entries["a"] = spaces_v1::MetaValue{.kind = std::int64_t{0}};
  expect_bytes(map, "0A 07 0A 01 61 12 02 08 00");
  EXPECT_EQ(spaces_v1::meta_map_encoded_len(1, map.entries), 9u);
  // Held as a field with a two-byte key, each entry pays two key bytes.
  EXPECT_EQ(spaces_v1::meta_map_encoded_len(16, map.entries), 10u);

  core_v1::PeerInfo peer;
  peer.extra["k"] = "";
  peer.framework_versions[""] = "v";
  // framework_versions is field 8 (42) and extra is field 15 (7A), written in number order. The
  // empty key and the empty value are each left out, leaving three-byte entries.
  expect_bytes(peer, "42 03 12 01 76 7A 03 0A 01 6B");
}

// A SpaceSpec nested 40 dictionaries deep, each level repeating the leaf, must decode back equal
// and have encoded_len match the bytes actually written.
TEST(EncodeRules, LengthsMatchDeepAndWideMessages) {
  spaces_v1::SpaceSpec leaf{.shape = {84, 84, 3}, .dtype = spaces_v1::DType::DTYPE_UINT8};
  leaf.spec = spaces_v1::BoxSpec{.bounds = spaces_v1::UniformBounds{{0}, {255}}};
  spaces_v1::SpaceSpec spec = leaf;
  for (int level = 0; level < 40; ++level) {
    spaces_v1::DictSpec dict;
    dict.keys = {"pixels", "state"};
    dict.spaces = {spec, leaf};
    spec = spaces_v1::SpaceSpec{.spec = std::move(dict)};
  }
  const auto bytes = tovrel::wire::encode_to_vector(spec);
  EXPECT_EQ(encoded_len(spec), bytes.size());
  auto back = tovrel::wire::decode<spaces_v1::SpaceSpec>(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, spec);

  // The leading EE shows that encode_field appends after existing bytes rather than replacing
  // them.
  std::vector<std::uint8_t> framed = {0xEE};
  tovrel::wire::encode_field(3, leaf, framed);
  // The expected size is one key byte (1A, field 3 length-delimited) plus a one-byte length, so it
  // holds only while the leaf's length is under 128.
  EXPECT_EQ(framed.size(), 1 + 1 + 1 + encoded_len(leaf));
  EXPECT_EQ(framed[1], 0x1A);
  EXPECT_EQ(framed[2], encoded_len(leaf));
}

}  // namespace
