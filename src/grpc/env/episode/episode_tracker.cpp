/*
 * Tracks one active episode per lane, a set of lanes pending autoreset, and a bounded queue of
 * episodes that a new begin interrupted. `begin_episode` replaces a lane's episode and queues the
 * old one as truncated. `record_step` adds to the lane's active episode. `take_interrupted` drains
 * the queue and warns about any that were dropped. `close_all` completes every active episode as
 * truncated, after the interrupted ones. Timestamps are wall-clock nanoseconds since the epoch.
 */
#include "grpc/env/episode/episode_tracker.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "base/log.hpp"

namespace tovrel::grpc_layer {
namespace {

constexpr std::string_view log_target = "tovrel_grpc::env::episode";

// Clamps to the largest `int64`: 2^63 or more reads as 2^63 − 1, and smaller values pass through
// unchanged.
std::int64_t saturating_signed(std::uint64_t value) {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > largest ? largest : value);
}

}  // namespace

std::int64_t wall_clock_ns() {
  using Nanoseconds = std::chrono::duration<std::int64_t, std::nano>;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reads as 0.
  if (since_epoch.count() < 0) return 0;
  // A clock coarser than nanoseconds could overflow the conversion: hold it at the largest.
  using ClockDuration = std::chrono::system_clock::duration;
  constexpr auto largest = std::chrono::duration_cast<ClockDuration>(Nanoseconds::max());
  if (since_epoch >= largest) return std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<Nanoseconds>(since_epoch).count();
}

std::string EpisodeTracker::begin_episode(std::uint32_t lane, std::optional<std::int64_t> seed,
                                          std::string episode_id) {
  const std::int64_t start = wall_clock_ns();
  // A new episode cancels any pending autoreset on its lane.
  pending_autoreset_.erase(lane);
  ActiveEpisode fresh{episode_id, seed, lane, 0, 0.0, start};
  // The old episode is moved out before it is overwritten, so it can still be completed after the
  // lane holds the new one.
  auto [slot, inserted] = active_.try_emplace(lane);
  std::optional<ActiveEpisode> previous;
  if (!inserted) previous = std::move(slot->second);
  slot->second = std::move(fresh);
  if (previous) {
    if (log::enabled(log_target, log::Level::debug)) {
      log::emit(log_target, log::Level::debug,
                "Episode " + log::escape_for_log(previous->episode_id) + " for env " + std::to_string(lane) +
                    " interrupted by a new episode; completing as truncated");
    }
    EpisodeMetadata record = complete_episode(*previous, false, true, std::nullopt);
    // When the queue is full, the oldest entry is dropped to make room. The drop count stops at
    // its maximum instead of wrapping.
    if (interrupted_.size() >= interrupted_capacity) {
      interrupted_.pop_front();
      if (dropped_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_;
    }
    interrupted_.push_back(std::move(record));
  }
  // The id is returned exactly as given; no id is generated here.
  return episode_id;
}

void EpisodeTracker::record_step(std::uint32_t lane, double reward) {
  auto found = active_.find(lane);
  // A step on a lane with no active episode is logged and otherwise ignored.
  if (found == active_.end()) {
    if (log::enabled(log_target, log::Level::warn)) {
      log::emit(log_target, log::Level::warn,
                "Attempted to record step for env " + std::to_string(lane) + " with no active episode");
    }
    return;
  }
  // The step count stops at its maximum instead of wrapping; the reward still accumulates.
  if (found->second.step_count != std::numeric_limits<std::uint64_t>::max()) ++found->second.step_count;
  found->second.cumulative_reward += reward;
}

EpisodeMetadata EpisodeTracker::complete_episode(const ActiveEpisode& episode, bool terminated, bool truncated,
                                                 std::optional<pb::spaces_v1::MetaMap> final_info) {
  EpisodeMetadata record;
  record.episode_id = episode.episode_id;
  record.seed = episode.seed;
  record.env_index = episode.env_index;
  record.step_count = saturating_signed(episode.step_count);
  record.cumulative_reward = episode.cumulative_reward;
  record.terminated = terminated;
  record.truncated = truncated;
  record.start_timestamp_ns = episode.start_timestamp_ns;
  // The end time is taken at completion, not at the last recorded step.
  record.end_timestamp_ns = wall_clock_ns();
  record.final_info = std::move(final_info);
  return record;
}

std::vector<EpisodeMetadata> EpisodeTracker::take_interrupted() {
  // The warning is given once per drain, and the drop count then starts again from 0.
  if (dropped_ != 0) {
    TOVREL_WARN(log_target,
                "interrupted-episode buffer overflowed; oldest interrupted episodes were dropped before they could "
                "be delivered (a client looping Reset without Step grows this buffer); their accounting is lost",
                log::field("dropped", dropped_), log::field("cap", interrupted_capacity));
  }
  dropped_ = 0;
  std::vector<EpisodeMetadata> taken(std::make_move_iterator(interrupted_.begin()),
                                     std::make_move_iterator(interrupted_.end()));
  interrupted_.clear();
  return taken;
}

std::vector<EpisodeMetadata> EpisodeTracker::close_all(std::string_view reason) {
  if (log::enabled(log_target, log::Level::info)) {
    log::emit(log_target, log::Level::info,
              "Completing all " + std::to_string(active_.size()) + " active episodes: " + std::string(reason));
  }
  // Interrupted episodes come first, then the active ones in the map's iteration order, each
  // truncated and without final info.
  std::vector<EpisodeMetadata> result = take_interrupted();
  result.reserve(result.size() + active_.size());
  for (const auto& [lane, episode] : active_) result.push_back(complete_episode(episode, false, true, std::nullopt));
  active_.clear();
  // Pending autoresets are cleared too, so no lane carries one into the next session.
  pending_autoreset_.clear();
  return result;
}

}  // namespace tovrel::grpc_layer
