/*
 * Converts finished-episode records between the core's EpisodeRecord and the wire EpisodeMetadata
 * in both directions; the list conversions go through the single-record one.
 */
#include "core/env/episode_record.hpp"

#include <limits>

#include "grpc/wire/convert/metadata_convert.hpp"

namespace tovrel::core {

pb::env_v1::EpisodeMetadata episode_to_wire(const EpisodeRecord& episode) {
  pb::env_v1::EpisodeMetadata wire;
  wire.episode_id = episode.episode_id;
  wire.seed = episode.seed;
  // A negative lane cannot be expressed as unsigned, so it goes out as 0.
  wire.env_index = episode.env_index < 0 ? 0U : static_cast<std::uint32_t>(episode.env_index);
  wire.step_count = episode.step_count;
  wire.cumulative_reward = episode.cumulative_reward;
  wire.terminated = episode.terminated;
  wire.truncated = episode.truncated;
  wire.start_timestamp_ns = episode.start_timestamp_ns;
  wire.end_timestamp_ns = episode.end_timestamp_ns;
  // The final info is converted only when present; duration_ms is not copied out.
  if (episode.final_info) wire.final_info = wire::meta_map_to_proto(*episode.final_info);
  return wire;
}

std::vector<pb::env_v1::EpisodeMetadata> episodes_to_wire(std::span<const EpisodeRecord> episodes) {
  std::vector<pb::env_v1::EpisodeMetadata> wire;
  wire.reserve(episodes.size());
  for (const EpisodeRecord& episode : episodes) wire.push_back(episode_to_wire(episode));
  return wire;
}

std::vector<pb::env_v1::EpisodeMetadata> final_episodes_to_wire(std::span<const EpisodeRecord> episodes) {
  // The same conversion as episodes_to_wire: one entry per record, in order.
  return episodes_to_wire(episodes);
}

EpisodeRecord episode_from_wire(const pb::env_v1::EpisodeMetadata& wire) {
  EpisodeRecord episode;
  episode.seed = wire.seed;
  if (wire.final_info) episode.final_info = wire::meta_map_from_proto(*wire.final_info);
  episode.episode_id = wire.episode_id;
  episode.step_count = wire.step_count;
  episode.cumulative_reward = wire.cumulative_reward;
  episode.start_timestamp_ns = wire.start_timestamp_ns;
  episode.end_timestamp_ns = wire.end_timestamp_ns;
  // The difference of two signed 64-bit instants can exceed the signed range; taken in
  // unsigned arithmetic it is exact whenever the end is not before the start.
  if (wire.end_timestamp_ns > wire.start_timestamp_ns) {
    const std::uint64_t span = static_cast<std::uint64_t>(wire.end_timestamp_ns) -
                               static_cast<std::uint64_t>(wire.start_timestamp_ns);
    // Integer division truncates: start 1'000 and end 2'500'001'000 give a span of 2'500'000'000
    // ns, so 2500 ms. Equal or reversed instants skip this and keep 0.
    episode.duration_ms = span / 1'000'000;
  }
  // Wire lanes above the signed 32-bit maximum are clamped to it; for example, 3'000'000'000
  // becomes 2147483647.
  episode.env_index = wire.env_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                          ? std::numeric_limits<std::int32_t>::max()
                          : static_cast<std::int32_t>(wire.env_index);
  episode.terminated = wire.terminated;
  episode.truncated = wire.truncated;
  return episode;
}

}  // namespace tovrel::core
