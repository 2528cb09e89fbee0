// `RouteState`: the bookkeeping of one route. Which episode each lane is in with its step and
// reward counts, the episode ordinals and trial indices handed out, the seed and trial index of
// each wire episode id, the episode labels ("ep-000001"), the numbering of model requests
// ("env:label:000001") and the episode summaries the run returns. Plain data owned by the route
// task; synchronous; no lock. Lane indices at or past the end of `lanes` are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "grpc/wire/messages/model_v1.hpp"
#include "runtime/driver/runtime_hooks.hpp"
#include "runtime/driver/session_spec.hpp"

namespace tovrel::runtime {

// One finished episode as the route reports it; `number` is 0 for an episode without label.
struct EpisodeSummary {
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> trial_index;
  std::int64_t number = 0;
  std::uint64_t steps = 0;
  double reward = 0;
  std::uint64_t duration_ms = 0;
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;
  std::optional<bool> success;
  bool operator==(const EpisodeSummary&) const = default;
};

struct LaneEpisode {
  std::string episode_id;
  std::string label;  // empty when the id has none
};

struct LaneState {
  std::optional<LaneEpisode> episode;
  std::uint64_t label_number = 0;
  bool restart = false;
  std::int64_t steps = 0;
  double reward = 0;
  std::int64_t started_at_ns = 0;
  std::int32_t env_index = 0;
  bool fresh = true;
};

struct EpisodeLabel {
  std::string label;
  std::int64_t number = 0;
  std::int32_t position = 0;
  bool restart = false;
};

struct NewEpisode {
  std::string episode_id;
  std::string label;
  std::int64_t number = 0;
  std::int32_t position = 0;
  bool restart = false;
};

struct LaneSnapshot {
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  std::int64_t steps = 0;
  std::int32_t env_index = 0;
  bool fresh = false;
};

class RouteState {
 public:
  explicit RouteState(const RuntimeSessionSpec& spec);

  // All or nothing when capped and `max_episodes` is set; uncapped batches always succeed.
  std::optional<std::vector<std::uint64_t>> reserve_episode_ordinals(std::uint64_t count, bool capped);
  // Nothing, and nothing counted, when an index would pass `largest_trial_index`.
  std::optional<std::vector<std::uint64_t>> issue_trial_indices(std::uint64_t base, std::uint64_t count);
  void register_episode_seeds(std::span<const std::string> ids, std::span<const std::int64_t> seeds);
  void register_trial_indices(std::span<const std::string> ids, std::span<const std::uint64_t> trials);
  void record_step(std::span<const std::uint64_t> lanes, std::span<const double> rewards);
  std::vector<NewEpisode> begin_episodes(std::span<const std::uint64_t> lanes, std::span<const std::string> ids,
                                         bool restart, std::span<const std::uint64_t> ordinals);
  std::vector<NewEpisode> begin_autoreset_episodes(std::span<const std::uint64_t> lanes,
                                                   std::span<const std::string> ids,
                                                   std::span<const std::optional<std::uint64_t>> ordinals);
  // Counts one completion.
  std::optional<EpisodeLabel> lookup_episode_label(const std::string& id);
  // True the first time an episode id is seen completed on the lane of `env_index`. An
  // episode the runtime truncated itself is reported once more by the environment when the
  // lane's next reset interrupts it; that report must not count as a second episode. It comes
  // with a reply no later than the one that ends the lane's next episode, so each lane keeps
  // only the ids of its last two completions (a bounded memory on a run without end).
  bool first_completion(const std::string& id, std::uint32_t env_index);
  // How many completed ids the route holds for that check.
  std::size_t completed_ids_held() const;
  std::optional<std::int64_t> episode_seed_of(const std::string& id) const;
  std::optional<std::uint64_t> trial_index_of(const std::string& id) const;

  std::optional<std::size_t> lane_position(std::int32_t env_index) const;
  std::vector<std::string> lane_episode_ids(std::span<const std::uint64_t> lanes) const;
  const LaneState* lane(std::uint64_t index) const { return index < lanes_.size() ? &lanes_[index] : nullptr; }
  LaneSnapshot lane_snapshot(std::span<const std::uint64_t> lanes) const;
  // The step count of the first known lane of `lanes` (a snapshot's `steps`), without the copies.
  std::int64_t first_lane_steps(std::span<const std::uint64_t> lanes) const;
  RouteIdentity route_identity() const;
  RouteIdentity event_identity(std::span<const std::uint64_t> lanes, bool per_lane) const;

  std::string next_request_id(std::string_view label);
  pb::model_v1::PredictRequest observation_request_context(std::span<const std::uint64_t> lanes, bool after_step,
                                                           std::optional<SpaceValue> observation);
  pb::model_v1::ResetAdapterRequest reset_adapter_request(std::vector<std::string> ids);
  pb::model_v1::AdapterContext context(std::string_view label);

  void push_episode_summary(EpisodeSummary summary) { episode_summaries_.push_back(std::move(summary)); }
  std::vector<EpisodeSummary> take_episode_summaries() { return std::exchange(episode_summaries_, {}); }

  const std::optional<std::uint64_t>& max_episodes() const { return max_episodes_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& env_id() const { return env_id_; }
  const std::string& env_component_id() const { return env_component_id_; }
  const std::string& model_component_id() const { return model_component_id_; }
  std::size_t lane_count() const { return lanes_.size(); }
  std::int64_t steps_recorded() const { return steps_recorded_; }
  std::int64_t completions_seen() const { return completions_seen_; }

  // Unix nanoseconds, saturated at the int64 range, 0 before the epoch.
  static std::int64_t now_unix_ns();

 private:
  std::vector<std::string> mint_labels(std::span<const std::string> ids, bool restart,
                                       std::span<const std::optional<std::int64_t>> numbers,
                                       std::vector<NewEpisode>& started);
  void apply_lane_episodes(std::span<const std::uint64_t> lanes, std::span<const std::string> ids,
                           std::span<const std::string> labels, bool restart, bool always_reset);

  std::optional<std::uint64_t> max_episodes_;
  std::string session_id_;
  std::string env_id_;
  std::string env_component_id_;
  std::string model_component_id_;
  std::vector<LaneState> lanes_;
  std::vector<EpisodeSummary> episode_summaries_;
  std::unordered_map<std::string, std::int64_t> seeds_by_episode_;
  std::unordered_map<std::string, std::uint64_t> trials_by_episode_;
  std::uint64_t model_request_seq_ = 0;
  std::int64_t steps_recorded_ = 0;
  std::int64_t completions_seen_ = 0;
  std::int64_t label_counter_ = 0;
  std::map<std::string, EpisodeLabel> labels_;
  // Per lane, then one slot for reports naming no lane of the route: the ids of the last two
  // completions, the newer second.
  std::vector<std::array<std::string, 2>> recent_completions_;
  std::uint64_t next_episode_ordinal_ = 0;
  std::uint64_t trials_issued_ = 0;
};

// "ep-" and the number, zero-padded to at least six digits.
std::string episode_label_text(std::int64_t number);

}  // namespace tovrel::runtime
