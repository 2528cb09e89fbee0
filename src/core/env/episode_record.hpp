// `EpisodeRecord`: the core's own form of one finished episode, and its conversions to and
// from the wire `EpisodeMetadata`. Going out never fails; coming in clamps the lane and
// derives the duration. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grpc/wire/convert/metadata.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::core {

struct EpisodeRecord {
  std::optional<std::int64_t> seed;
  std::optional<Metadata> final_info;
  std::string episode_id;
  std::int64_t step_count = 0;
  double cumulative_reward = 0.0;
  std::int64_t start_timestamp_ns = 0;
  std::int64_t end_timestamp_ns = 0;
  std::uint64_t duration_ms = 0;
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;

  friend bool operator==(const EpisodeRecord&, const EpisodeRecord&) = default;
};

// The duration is not sent; a negative lane goes out as lane 0.
pb::env_v1::EpisodeMetadata episode_to_wire(const EpisodeRecord& episode);
std::vector<pb::env_v1::EpisodeMetadata> episodes_to_wire(std::span<const EpisodeRecord> episodes);
// The whole list of what an environment reported at close; never fails.
std::vector<pb::env_v1::EpisodeMetadata> final_episodes_to_wire(std::span<const EpisodeRecord> episodes);

// The lane is held at 2147483647; the duration is (end - start) in whole milliseconds,
// 0 when the end lies before the start.
EpisodeRecord episode_from_wire(const pb::env_v1::EpisodeMetadata& episode);

}  // namespace tovrel::core
