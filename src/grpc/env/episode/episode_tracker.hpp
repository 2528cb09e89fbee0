// `EpisodeTracker`: the environment server's own account of the episode open on each lane,
// so that episodes ended by a step, interrupted by a new reset, or left open at close or at
// the end of a session are reported as `EpisodeMetadata` records. Not synchronized: every
// user holds the server's asynchronous lock around a whole operation or sequence. Lookups
// are hashed by lane; undelivered interrupted records are capped at 100.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

using pb::env_v1::EpisodeMetadata;

struct ActiveEpisode {
  std::string episode_id;  // as the request that began it gave it; may be empty
  std::optional<std::int64_t> seed;
  std::uint32_t env_index = 0;
  std::uint64_t step_count = 0;
  double cumulative_reward = 0.0;
  std::int64_t start_timestamp_ns = 0;
};

// Wall-clock nanoseconds since the UNIX epoch: 0 before it, the largest value past 2262.
std::int64_t wall_clock_ns();

class EpisodeTracker {
 public:
  static constexpr std::size_t interrupted_capacity = 100;

  EpisodeTracker() = default;

  // Opens an episode on `lane`, interrupting (completing as truncated) the one open there;
  // the lane no longer awaits an autoreset. Returns a copy of the id.
  std::string begin_episode(std::uint32_t lane, std::optional<std::int64_t> seed, std::string episode_id);
  // Counts one step of the lane's open episode; a lane without one is logged and ignored.
  void record_step(std::uint32_t lane, double reward);
  // The record of `episode`, ended now.
  static EpisodeMetadata complete_episode(const ActiveEpisode& episode, bool terminated, bool truncated,
                                          std::optional<pb::spaces_v1::MetaMap> final_info);
  // The undelivered interrupted records, oldest first; warns once about any dropped ones.
  std::vector<EpisodeMetadata> take_interrupted();
  // Completes every open episode as truncated and returns the interrupted records first,
  // then those; afterwards every lane is idle.
  std::vector<EpisodeMetadata> close_all(std::string_view reason);

  // Direct access for the step checks and assembly.
  std::unordered_map<std::uint32_t, ActiveEpisode>& active() { return active_; }
  const std::unordered_map<std::uint32_t, ActiveEpisode>& active() const { return active_; }
  std::unordered_set<std::uint32_t>& pending_autoreset() { return pending_autoreset_; }
  const std::unordered_set<std::uint32_t>& pending_autoreset() const { return pending_autoreset_; }
  std::size_t interrupted_count() const { return interrupted_.size(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::unordered_map<std::uint32_t, ActiveEpisode> active_;
  std::unordered_set<std::uint32_t> pending_autoreset_;
  std::deque<EpisodeMetadata> interrupted_;
  std::uint64_t dropped_ = 0;
};

}  // namespace tovrel::grpc_layer
