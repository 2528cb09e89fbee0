// Environment contracts and metadata through the wire conversion: round trips through
// encoded bytes, the defaults of what the wire leaves out, and the refused autoreset modes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/convert/convert.hpp"

namespace {

using namespace tovrel;
namespace pb = tovrel::pb::spaces_v1;
namespace core = tovrel::pb::core_v1;

// Covers each metadata kind: null, bool, the minimum int64, a negative number, non-ASCII text,
// bytes with 0x00 and 0xFF, a list nesting a null and another list, and a map holding an empty
// map. Keys are inserted out of order, with the empty key last.
Metadata every_kind_of_metadata() {
  Metadata nested;
  nested.emplace("z", MetadataValue::integer(-7));
  nested.emplace("empty", MetadataValue::map({}));
  Metadata metadata;
  metadata.emplace("b_null", MetadataValue::null());
  metadata.emplace("a_bool", MetadataValue::boolean(false));
  metadata.emplace("c_int", MetadataValue::integer(std::numeric_limits<std::int64_t>::min()));
  metadata.emplace("d_number", MetadataValue::number(-0.5));
  metadata.emplace("e_text", MetadataValue::text("h\xC3\xA9llo"));
  metadata.emplace("f_bytes", MetadataValue::bytes({0x00, 0xFF, 0x10}));
  metadata.emplace("g_list", MetadataValue::list({MetadataValue::integer(3), MetadataValue::null(),
                                                  MetadataValue::list({MetadataValue::text("x"), MetadataValue::number(1.0)}),
                                                  MetadataValue::integer(1)}));
  metadata.emplace("h_map", MetadataValue::map(nested));
  metadata.emplace("", MetadataValue::text("empty key"));
  return metadata;
}

// Encodes to a vector and decodes from the adopted buffer, so each round trip exercises the byte
// codec as well as the conversion.
template <typename Message>
Message through_bytes(const Message& message) {
  auto decoded = wire::decode<Message>(wire::SharedBytes::adopt(wire::encode_to_vector(message)));
  EXPECT_TRUE(decoded.has_value());
  return std::move(*decoded);
}

EnvContract sample_contract() {
  EnvContract contract;
  contract.id = "CartPole-v1";
  contract.render_mode = "rgb_array";
  contract.action_space = *SpaceSpec::discrete(2, 0, DType::Int64);
  contract.observation_space = *SpaceSpec::dict(
      {{"pos", *SpaceSpec::box_space({4}, UniformBounds{-4.8, 4.8}, DType::Float64)},
       {"label", *SpaceSpec::text("", 1, 16)}});
  contract.metadata = every_kind_of_metadata();
  contract.autoreset_mode = AutoresetMode::SameStep;
  contract.num_envs = 8;
  return contract;
}

TEST(ConvertMetadata, EveryKindSurvivesTheRoundTripInKeyOrder) {
  const Metadata metadata = every_kind_of_metadata();
  const pb::MetaMap wire_map = wire::meta_map_to_proto(metadata);
  // Null goes out as the variant's monostate arm, the same state as an unset value.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(wire_map.entries.at("b_null").kind));
  const Metadata back = wire::meta_map_from_proto(through_bytes(wire_map));
  EXPECT_EQ(back, metadata);
  // The decoded map iterates in key order, so the empty key, inserted last, comes first.
  EXPECT_EQ(back.begin()->first, "");
  EXPECT_TRUE(back.at("b_null").is_null());
  const auto& list = std::get<MetadataValue::List>(back.at("g_list").value);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], MetadataValue::integer(3));
  EXPECT_EQ(list[3], MetadataValue::integer(1));
}

// A MetaValue with no arm decodes as null, while an int64 arm holding 0 decodes as integer 0:
// which arm is set decides the kind, not its value. The index checks pin text, bool and bytes to
// arms 3, 4 and 5. A NaN number survives the round trip.
TEST(ConvertMetadata, KindsMapArmForArm) {
  EXPECT_EQ(wire::meta_value_from_proto(pb::MetaValue{}), MetadataValue::null());
  pb::MetaValue integer_zero;
  integer_zero.kind.emplace<std::int64_t>(0);
  EXPECT_EQ(wire::meta_value_from_proto(integer_zero), MetadataValue::integer(0));
  EXPECT_EQ(wire::meta_value_to_proto(MetadataValue::boolean(true)).kind.index(), 4u);
  EXPECT_EQ(wire::meta_value_to_proto(MetadataValue::bytes({})).kind.index(), 5u);
  EXPECT_EQ(wire::meta_value_to_proto(MetadataValue::text("")).kind.index(), 3u);
  const MetadataValue nan = wire::meta_value_from_proto(wire::meta_value_to_proto(
      MetadataValue::number(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
}

TEST(ConvertContract, ContractSurvivesTheRoundTrip) {
  const EnvContract contract = sample_contract();
  const core::EnvContract message = wire::env_contract_to_proto(contract);
  ASSERT_TRUE(message.spec.has_value());
  EXPECT_EQ(message.autoreset_mode, core::AutoresetMode::SAME_STEP);
  auto back = wire::env_contract_from_proto(through_bytes(message));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, contract);
}

// EnvSpec keeps id, spaces and metadata. Render mode, num_envs and autoreset mode come back at
// their defaults: empty, 0 and Disabled. For a default contract, action space and metadata stay
// unset on the wire, and unset metadata is still unset after reading back rather than becoming an
// empty map.
TEST(ConvertContract, EnvSpecCarriesOnlyTheSpecPart) {
  const EnvContract contract = sample_contract();
  const core::EnvSpec message = wire::env_spec_to_proto(contract);
  EXPECT_EQ(message.id, "CartPole-v1");
  auto back = wire::env_spec_from_proto(through_bytes(message));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->render_mode, "");
  EXPECT_EQ(back->num_envs, 0u);
  EXPECT_EQ(back->autoreset_mode, AutoresetMode::Disabled);
  EXPECT_EQ(back->observation_space, contract.observation_space);
  EXPECT_EQ(back->metadata, contract.metadata);

  const core::EnvSpec bare = wire::env_spec_to_proto(EnvContract{});
  EXPECT_FALSE(bare.action_space.has_value());
  EXPECT_FALSE(bare.metadata.has_value());
  EXPECT_FALSE(wire::env_spec_from_proto(bare)->metadata.has_value());
}

// Wire numbers 0 and 3 both read as DISABLED, and 1 and 2 map directly. 4 and -1 are refused with
// the number in the text. An accepted contract with no spec has an empty id and no observation
// space, but keeps num_envs from the message.
TEST(ConvertContract, AutoresetModesAndAbsentSpec) {
  struct Case {
    std::int32_t number;
    std::string outcome;
  };
  const Case cases[] = {{0, "DISABLED"},
                        {1, "NEXT_STEP"},
                        {2, "SAME_STEP"},
                        {3, "DISABLED"},
                        {4, "decode error: unknown autoreset mode 4"},
                        {-1, "decode error: unknown autoreset mode -1"}};
  for (const Case& c : cases) {
    core::EnvContract message;
    message.autoreset_mode = static_cast<core::AutoresetMode>(c.number);
    message.num_envs = 3;
    const auto contract = wire::env_contract_from_proto(message);
    const std::string outcome = contract ? std::string(autoreset_mode_name(contract->autoreset_mode))
                                         : contract.error().to_string();
    EXPECT_EQ(outcome, c.outcome) << c.number;
    if (contract) {
      EXPECT_EQ(contract->id, "");
      EXPECT_EQ(contract->num_envs, 3u);
      EXPECT_FALSE(contract->observation_space.has_value());
    }
  }
  // An in-memory UNSPECIFIED goes out as 0 and comes back DISABLED.
  EnvContract unspecified;
  EXPECT_EQ(wire::env_contract_to_proto(unspecified).autoreset_mode, core::AutoresetMode::UNSPECIFIED);
  EXPECT_EQ(wire::env_contract_from_proto(wire::env_contract_to_proto(unspecified))->autoreset_mode,
            AutoresetMode::Disabled);
}

// The action space with no kind is reported first, with the root label "$", ahead of the
// observation space's bad dtype.
TEST(ConvertContract, BadSpacesAreRefusedInOrder) {
  core::EnvSpec spec;
  spec.action_space = pb::SpaceSpec{};  // no kind
  pb::SpaceSpec bad_dtype;
  bad_dtype.dtype = static_cast<pb::DType>(99);
  spec.observation_space = bad_dtype;
  core::EnvContract contract;
  contract.spec = spec;
  EXPECT_EQ(wire::env_contract_from_proto(contract).error().to_string(), "decode error: $: spec must be set");
  // Dropping the action space lets the observation space's dtype error surface.
  spec.action_space.reset();
  contract.spec = spec;
  EXPECT_EQ(wire::env_contract_from_proto(contract).error().to_string(),
            "decode error: unknown proto dtype value: 99");
  // The autoreset mode is judged before the EnvSpec.
  contract.autoreset_mode = static_cast<core::AutoresetMode>(9);
  EXPECT_EQ(wire::env_contract_from_proto(contract).error().to_string(), "decode error: unknown autoreset mode 9");
}

}  // namespace
