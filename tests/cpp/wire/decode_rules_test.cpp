// Decoding rules peers rely on: merging, last-wins, open enums, unknown fields, presence,
// and zero-copy leaves.
#include <gtest/gtest.h>

#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel::pb;
using tovrel::wire::ByteVector;
using tovrel::wire::SharedBytes;
using wire_test::decode_ok;
using wire_test::encode_hex;
using wire_test::from_hex;

TEST(DecodeRules, SpaceSpecKeepsWhatArrived) {
  EXPECT_EQ(decode_ok<spaces_v1::SpaceSpec>("").spec.index(), 0u);
  EXPECT_EQ(decode_ok<spaces_v1::SpaceSpec>("10 63").dtype, static_cast<spaces_v1::DType>(99));
  // 2^32 + 5 keeps its low 32 bits.
  EXPECT_EQ(decode_ok<spaces_v1::SpaceSpec>("10 85 80 80 80 10").dtype,
            spaces_v1::DType::DTYPE_UINT64);
  // Negative enum numbers come as ten-byte varints.
  EXPECT_EQ(decode_ok<spaces_v1::SpaceSpec>("10 FF FF FF FF FF FF FF FF FF 01").dtype,
            static_cast<spaces_v1::DType>(-1));
  // Two packed runs and a plain element, mixed.
  EXPECT_EQ(decode_ok<spaces_v1::SpaceSpec>("0A 02 02 03 0A 01 04 08 05").shape,
            (std::vector<std::int64_t>{2, 3, 4, 5}));
}

TEST(DecodeRules, UnknownFieldsAreSkippedInEveryForm) {
  for (const char* unknown :
       {"78 05", "79 01 02 03 04 05 06 07 08", "7D 01 02 03 04", "7A 02 61 62", "7B 08 01 7A 00 7C",
        "18 01", "1A 00", "F8 01 07", "3B 3C"}) {
    const auto spec = decode_ok<spaces_v1::SpaceSpec>(std::string(unknown) + " 10 02");
    EXPECT_EQ(spec.dtype, spaces_v1::DType::DTYPE_UINT8) << unknown;
    // Dropped: re-encoding never reproduces them.
    EXPECT_EQ(encode_hex(spec), "10 02") << unknown;
  }
  // A core message with a field number it does not have.
  core_v1::PeerInfo peer = decode_ok<core_v1::PeerInfo>("4A 01 61 0A 01 62");
  EXPECT_EQ(peer.component, "b");
  EXPECT_EQ(encode_hex(peer), "0A 01 62");
}

TEST(DecodeRules, OneofArmsReplaceOrMerge) {
  // box then discrete: a Discrete spec.
  auto spec = decode_ok<spaces_v1::SpaceSpec>("52 00 5A 02 08 03");
  ASSERT_TRUE(std::holds_alternative<spaces_v1::DiscreteSpec>(spec.spec));
  EXPECT_EQ(std::get<spaces_v1::DiscreteSpec>(spec.spec).n, 3);
  // dict twice: one DictSpec with both lists concatenated.
  spec = decode_ok<spaces_v1::SpaceSpec>("A2 01 05 0A 01 61 12 00 A2 01 07 0A 01 62 12 02 10 01");
  const auto& dict = std::get<spaces_v1::DictSpec>(spec.spec);
  EXPECT_EQ(dict.keys, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(dict.spaces.size(), 2u);
  EXPECT_EQ(dict.spaces[1].dtype, spaces_v1::DType::DTYPE_BOOL);
  // A DictSpec with more keys than spaces is kept as it came.
  const auto uneven = decode_ok<spaces_v1::DictSpec>("0A 01 61 0A 01 62 0A 01 63 12 00 12 00");
  EXPECT_EQ(uneven.keys.size(), 3u);
  EXPECT_EQ(uneven.spaces.size(), 2u);

  // unbounded false is a set arm; an empty BoxSpec has none.
  auto box = decode_ok<spaces_v1::BoxSpec>("08 00");
  ASSERT_TRUE(std::holds_alternative<bool>(box.bounds));
  EXPECT_FALSE(std::get<bool>(box.bounds));
  EXPECT_EQ(decode_ok<spaces_v1::BoxSpec>("").bounds.index(), 0u);
  EXPECT_TRUE(std::get<bool>(decode_ok<spaces_v1::BoxSpec>("08 02").bounds));
  // uniform then elementwise leaves elementwise.
  box = decode_ok<spaces_v1::BoxSpec>("12 03 0A 01 01 1A 03 12 01 09");
  ASSERT_TRUE(std::holds_alternative<spaces_v1::ElementwiseBounds>(box.bounds));
  EXPECT_EQ(std::get<spaces_v1::ElementwiseBounds>(box.bounds).high, (ByteVector{9}));
  // uniform twice, the second with only high: first low, second high.
  box = decode_ok<spaces_v1::BoxSpec>("12 06 0A 01 01 12 01 02 12 03 12 01 07");
  const auto& uniform = std::get<spaces_v1::UniformBounds>(box.bounds);
  EXPECT_EQ(uniform.low, (ByteVector{1}));
  EXPECT_EQ(uniform.high, (ByteVector{7}));

  // MetaValue: integer 0 is set; a later text arm replaces it; list twice merges.
  auto value = decode_ok<spaces_v1::MetaValue>("08 00");
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(value.kind));
  value = decode_ok<spaces_v1::MetaValue>("08 07 1A 01 78");
  EXPECT_EQ(std::get<std::string>(value.kind), "x");
  value = decode_ok<spaces_v1::MetaValue>("32 04 0A 02 08 01 32 04 0A 02 08 02");
  EXPECT_EQ(std::get<spaces_v1::MetaList>(value.kind).items.size(), 2u);
}

TEST(DecodeRules, MapEntriesReplaceWholeAndDefaultMissingParts) {
  // Same key twice, integers 1 then 2: only 2.
  auto map = decode_ok<spaces_v1::MetaMap>("0A 07 0A 01 6B 12 02 08 01 0A 07 0A 01 6B 12 02 08 02");
  ASSERT_EQ(map.entries.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(map.entries.at("k").kind), 2);
  // No key: the empty key. Key without value: a MetaValue with no arm.
  map = decode_ok<spaces_v1::MetaMap>("0A 04 12 02 08 05 0A 03 0A 01 6E");
  EXPECT_EQ(std::get<std::int64_t>(map.entries.at("").kind), 5);
  EXPECT_EQ(map.entries.at("n").kind.index(), 0u);
  // A value given twice inside one entry merges; unknown numbers inside it are skipped.
  map = decode_ok<spaces_v1::MetaMap>("0A 0D 0A 01 6C 12 02 32 00 18 01 12 02 32 00");
  EXPECT_TRUE(std::holds_alternative<spaces_v1::MetaList>(map.entries.at("l").kind));
  // String maps: a repeated key keeps the second value.
  const auto request =
      decode_ok<core_v1::HandshakeRequest>("1A 06 0A 01 61 12 01 31 1A 06 0A 01 61 12 01 32");
  EXPECT_EQ(request.capabilities.at("a"), "2");
}

TEST(DecodeRules, CoreMessagesPresenceAndMerging) {
  auto response = decode_ok<core_v1::HandshakeResponse>("08 02");
  EXPECT_TRUE(response.compatible);
  EXPECT_FALSE(response.error_message.has_value());
  response = decode_ok<core_v1::HandshakeResponse>("2A 00");
  ASSERT_TRUE(response.error_message.has_value());
  EXPECT_EQ(*response.error_message, "");
  EXPECT_EQ(encode_hex(response), "2A 00");
  EXPECT_EQ(encode_hex(core_v1::HandshakeResponse{}), "");

  // peer_info twice: the second component, the first os.
  const auto request =
      decode_ok<core_v1::HandshakeRequest>("12 06 0A 01 61 2A 01 6C 12 03 0A 01 62");
  ASSERT_TRUE(request.peer_info.has_value());
  EXPECT_EQ(request.peer_info->component, "b");
  EXPECT_EQ(request.peer_info->os, "l");

  const auto contract = decode_ok<core_v1::EnvContract>("10 83 80 80 80 10 20 07");
  EXPECT_EQ(contract.num_envs, 3u);
  EXPECT_EQ(contract.autoreset_mode, static_cast<core_v1::AutoresetMode>(7));
  EXPECT_FALSE(contract.spec.has_value());
  // An empty embedded message is present.
  EXPECT_TRUE(decode_ok<core_v1::EnvContract>("0A 00").spec.has_value());

  // Repeated strings append across occurrences, empty ones included.
  EXPECT_EQ(
      decode_ok<core_v1::HandshakeRequest>("22 01 61 22 00 22 01 62").supported_workflow_editions,
      (std::vector<std::string>{"a", "", "b"}));
}

TEST(DecodeRules, LeavesAreViewsOfTheReceivedBuffer) {
  SharedBytes leaf;
  std::weak_ptr<const void> watch;
  {
    const SharedBytes payload = SharedBytes::adopt(from_hex("0A 00 0A 02 AB CD"));
    watch = payload.owner();
    auto value = tovrel::wire::decode<spaces_v1::SpaceValue>(payload);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->leaves.size(), 2u);
    EXPECT_TRUE(value->leaves[0].empty());
    EXPECT_EQ(value->leaves[1].data(), payload.data() + 4);
    EXPECT_EQ(value->leaves[1].owner(), payload.owner());
    leaf = value->leaves[1];
  }
  // The leaf outlives both the message and the caller's handle on the payload.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(leaf.span()[0], 0xAB);
  leaf = SharedBytes();
  EXPECT_TRUE(watch.expired());

  // Bounds and metadata bytes are owned copies, not views.
  EXPECT_EQ(decode_ok<spaces_v1::UniformBounds>("0A 01 05").low, (ByteVector{5}));
  EXPECT_TRUE(decode_ok<spaces_v1::SpaceValue>("").leaves.empty());
}

}  // namespace
