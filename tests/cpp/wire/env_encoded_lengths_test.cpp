// The named length operations of metadata maps and episode summaries: fixed layouts, and
// agreement with libprotobuf's sizes on random messages, including the caller's rule for
// counting them as nested or repeated fields.
#include "differential_harness.hpp"
#include "grpc/wire/encoded_lengths.hpp"
#include "tovrel/env/v1/env.pb.h"
#include "tovrel/spaces/v1/spaces.pb.h"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::pb;
using wire::meta_map_encoded_len;
using wire::varint_length;

// What a caller adds for a message nested as a field numbered 1 to 15.
std::uint64_t as_nested_field(std::uint64_t body) { return 1 + varint_length(body) + body; }

TEST(EnvEncodedLengths, MetaMapEntryLayouts) {
  spaces_v1::MetaMap map;
  map.entries[""] = spaces_v1::MetaValue{};
  EXPECT_EQ(meta_map_encoded_len(1, map), 2u);
  EXPECT_EQ(wire_test::encode_hex(map), "0A 00");

  map.entries.clear();
  map.entries["a"].kind = std::int64_t{0};
  EXPECT_EQ(meta_map_encoded_len(1, map), 9u);
  EXPECT_EQ(wire_test::encode_hex(map), "0A 07 0A 01 61 12 02 08 00");
  // The map's own field number only changes the key of each entry.
  EXPECT_EQ(meta_map_encoded_len(2, map), 9u);
  EXPECT_EQ(meta_map_encoded_len(16, map), 10u);

  map.entries["b"].kind = spaces_v1::MetaList{{spaces_v1::MetaValue{}, spaces_v1::MetaValue{}}};
  // Entry "b" is key 80 01, length 0B, then 0A 01 62 12 06 32 04 0A 00 0A 00.
  EXPECT_EQ(meta_map_encoded_len(16, map), 10u + 2 + 1 + 11);
  EXPECT_EQ(meta_map_encoded_len(1, map), wire::encoded_len(map));
  EXPECT_EQ(meta_map_encoded_len(1, spaces_v1::MetaMap{}), 0u);
}

TEST(EnvEncodedLengths, EpisodeMetadataFixedLayouts) {
  env_v1::EpisodeMetadata episode;
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), 0u);
  episode.seed = 0;
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), 2u);
  episode.step_count = -1;
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), 2u + 11);
  episode.cumulative_reward = -0.0;
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), 13u);
  episode.cumulative_reward = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), 22u);
  episode.final_info = spaces_v1::MetaMap{};
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), 24u);
  EXPECT_EQ(wire::episode_metadata_encoded_len(episode), wire::encode_to_vector(episode).size());
}

TEST(EnvEncodedLengths, AgreeWithLibprotobufOnRandomMessages) {
  for (int seed = 0; seed < 500; ++seed) {
    wire_test::Rng rng(static_cast<std::uint64_t>(seed) * 31 + 5);

    tovrel::spaces::v1::MetaMap official_map;
    wire_test::fill_official(official_map, rng, 5);
    auto map =
        wire::decode<spaces_v1::MetaMap>(wire_test::shared_copy(official_map.SerializeAsString()));
    ASSERT_TRUE(map.has_value()) << map.error().to_string();
    ASSERT_EQ(meta_map_encoded_len(1, *map), official_map.ByteSizeLong()) << "seed " << seed;

    // Nested as the options of a reset, the caller adds a key and a length prefix.
    tovrel::env::v1::ResetRequest official_reset;
    *official_reset.mutable_options() = official_map;
    ASSERT_EQ(as_nested_field(meta_map_encoded_len(1, *map)), official_reset.ByteSizeLong());

    // Completed episodes of a step reply, each counted as 1 + varint length + length.
    tovrel::env::v1::StepResponse official_step;
    std::uint64_t counted = 0;
    for (int i = 0; i < 3; ++i) {
      auto* official_episode = official_step.add_completed_episodes();
      wire_test::fill_official(*official_episode, rng, 4);
      auto episode = wire::decode<env_v1::EpisodeMetadata>(
          wire_test::shared_copy(official_episode->SerializeAsString()));
      ASSERT_TRUE(episode.has_value()) << episode.error().to_string();
      const std::uint64_t length = wire::episode_metadata_encoded_len(*episode);
      ASSERT_EQ(length, official_episode->ByteSizeLong()) << "seed " << seed;
      counted += as_nested_field(length);
    }
    ASSERT_EQ(counted, official_step.ByteSizeLong()) << "seed " << seed;
  }
}

}  // namespace
