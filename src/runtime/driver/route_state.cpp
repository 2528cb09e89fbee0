/*
 * Keeps the bookkeeping of one route. The constructor sizes one lane per environment, with at
 * least one. Counters hand out episode ordinals, trial indices and model request ids, and maps
 * keyed by wire episode id hold seeds, trial indices and minted labels. Both `begin_*` methods run
 * `mint_labels` before `apply_lane_episodes`, so the lane pass always finds each new id's label
 * number in `labels_`. Lane-indexed methods skip indices past `lanes_` instead of failing, so
 * their outputs can be shorter than their inputs.
 */
#include "runtime/driver/route_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/checked.hpp"

namespace tovrel::runtime {

// Example: 7 gives "ep-000007"; 1234567 keeps all seven digits.
std::string episode_label_text(std::int64_t number) { return fmt::format("ep-{:06}", number); }

std::int64_t RouteState::now_unix_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::max<std::int64_t>(nanoseconds, 0);
}

RouteState::RouteState(const RuntimeSessionSpec& spec)
    : max_episodes_(spec.max_episodes),
      session_id_(spec.session_id),
      env_id_(spec.env_id),
      env_component_id_(spec.env_component_id),
      model_component_id_(spec.model_component_id) {
  // A `num_envs` of 0 still yields one lane, so `lanes_` is never empty. `recent_completions_`
  // gets one slot more than the lane count, used for env indices that match no lane.
  const std::uint64_t count = std::max<std::uint64_t>(spec.num_envs, 1);
  const auto now = now_unix_ns();
  lanes_.resize(count);
  recent_completions_.resize(count + 1);
  for (std::uint64_t i = 0; i < count; ++i) {
    lanes_[i].started_at_ns = now;
    // A lane's env index is its position, capped at the int32 maximum so the cast cannot wrap.
    lanes_[i].env_index = static_cast<std::int32_t>(std::min<std::uint64_t>(i, 2147483647));
  }
}

// Ordinals are 0-based, so `*end` equals the number handed out so far, and that is what the cap
// compares. Example: next 5, count 3, cap 7 gives end 8 > 7, so the result is nothing and the
// counter is unchanged; with cap 8 it returns {5,6,7} and next becomes 8. A count of 0 returns an
// empty vector.
std::optional<std::vector<std::uint64_t>> RouteState::reserve_episode_ordinals(std::uint64_t count, bool capped) {
  // Past the 64-bit range no ordinal is left: the batch is refused like one over the cap.
  const auto end = checked_add(next_episode_ordinal_, count);
  if (!end) return std::nullopt;
  if (capped && max_episodes_ && *end > *max_episodes_) return std::nullopt;
  std::vector<std::uint64_t> ordinals;
  ordinals.reserve(count);
  for (auto ordinal = next_episode_ordinal_; ordinal < *end; ++ordinal) ordinals.push_back(ordinal);
  next_episode_ordinal_ = *end;
  return ordinals;
}

std::optional<std::vector<std::uint64_t>> RouteState::issue_trial_indices(std::uint64_t base,
                                                                          std::uint64_t count) {
  // The offset `trials_issued_` is shared across calls whatever their `base`. The last index,
  // start + count - 1, is checked as `count - 1 > largest - start` so the test itself cannot
  // overflow. Example: a start equal to `largest_trial_index` passes with count 1 and fails with
  // count 2. The counter advances only on success.
  const auto start = checked_add(base, trials_issued_);
  if (!start || *start > largest_trial_index || (count > 0 && count - 1 > largest_trial_index - *start)) {
    return std::nullopt;
  }
  trials_issued_ += count;
  std::vector<std::uint64_t> trials;
  trials.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) trials.push_back(*start + i);
  return trials;
}

void RouteState::register_episode_seeds(std::span<const std::string> ids, std::span<const std::int64_t> seeds) {
  // Pairs only up to the shorter span, and a later registration of the same id overwrites the
  // earlier one.
  for (std::size_t i = 0; i < std::min(ids.size(), seeds.size()); ++i) seeds_by_episode_[ids[i]] = seeds[i];
}

void RouteState::register_trial_indices(std::span<const std::string> ids, std::span<const std::uint64_t> trials) {
  for (std::size_t i = 0; i < std::min(ids.size(), trials.size()); ++i) trials_by_episode_[ids[i]] = trials[i];
}

// `steps_recorded_` counts calls, not lanes. Each reward is matched by its position in `lanes`,
// not by lane index, and a lane with no reward gets 0.
void RouteState::record_step(std::span<const std::uint64_t> lanes, std::span<const double> rewards) {
  ++steps_recorded_;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (lanes[i] >= lanes_.size()) continue;
    LaneState& lane = lanes_[lanes[i]];
    ++lane.steps;
    lane.fresh = false;
    lane.reward += i < rewards.size() ? rewards[i] : 0.0;
  }
}

// An empty id yields an empty label and uses no number. An id already in `labels_` reuses its
// label with no new entry; this also covers a repeat within the same call, because each entry is
// added inside the loop. A new id always advances `label_counter_`, even when `numbers` supplies
// its number. Example: with the counter at 2 and no supplied number, the new id becomes
// "ep-000003".
std::vector<std::string> RouteState::mint_labels(std::span<const std::string> ids, bool restart,
                                                 std::span<const std::optional<std::int64_t>> numbers,
                                                 std::vector<NewEpisode>& started) {
  std::vector<std::string> labels;
  labels.reserve(ids.size());
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const std::string& id = ids[position];
    if (id.empty()) {
      labels.emplace_back();
      continue;
    }
    if (auto existing = labels_.find(id); existing != labels_.end()) {
      labels.push_back(existing->second.label);
      continue;
    }
    ++label_counter_;
    const std::int64_t number =
        position < numbers.size() && numbers[position] ? *numbers[position] : label_counter_;
    EpisodeLabel entry{episode_label_text(number), number, static_cast<std::int32_t>(position), restart};
    labels.push_back(entry.label);
    started.push_back(NewEpisode{id, entry.label, number, entry.position, restart});
    labels_.emplace(id, std::move(entry));
  }
  return labels;
}

// An id that is missing or empty clears the lane's episode. A different id replaces the episode
// and drops the old id's seed and trial entries, but keeps its label. The same id keeps the
// episode and updates only the label. Step, reward, fresh and start-time counters reset only when
// the id changed or `always_reset` is set.
void RouteState::apply_lane_episodes(std::span<const std::uint64_t> lanes, std::span<const std::string> ids,
                                     std::span<const std::string> labels, bool restart, bool always_reset) {
  const auto now = now_unix_ns();
  for (std::size_t position = 0; position < lanes.size(); ++position) {
    if (lanes[position] >= lanes_.size()) continue;
    LaneState& lane = lanes_[lanes[position]];
    // Most lanes of a call keep their episode: nothing of theirs is copied.
    static const std::string none;
    const std::string& new_id = position < ids.size() ? ids[position] : none;
    const std::string& new_label = position < labels.size() ? labels[position] : none;
    const std::string& current = lane.episode ? lane.episode->episode_id : none;
    const bool changed = !new_id.empty() && new_id != current;
    if (changed && !current.empty()) {
      seeds_by_episode_.erase(current);
      trials_by_episode_.erase(current);
    }
    if (new_id.empty()) {
      lane.episode.reset();
    } else {
      if (changed || !lane.episode) {
        lane.episode = LaneEpisode{new_id, new_label};
      } else if (lane.episode->label != new_label) {
        lane.episode->label = new_label;
      }
      auto entry = labels_.find(new_id);
      // 0 when the id has no minted label.
      lane.label_number = entry == labels_.end() ? 0 : static_cast<std::uint64_t>(entry->second.number);
    }
    lane.restart = restart;
    if (changed || always_reset) {
      lane.steps = 0;
      lane.reward = 0.0;
      lane.fresh = true;
      lane.started_at_ns = now;
    }
  }
}

namespace {

// Turns a 0-based ordinal into a 1-based number, clamping first so that adding 1 cannot pass the
// int64 maximum: 0 gives 1, and `UINT64_MAX` gives `INT64_MAX`.
std::int64_t ordinal_number(std::uint64_t ordinal) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ordinal, std::numeric_limits<std::int64_t>::max() - 1)) +
         1;
}

}  // namespace

// Each position with an ordinal gets its number, and any ids beyond `ordinals` fall back to
// `label_counter_`. Every lane passed is reset, even if its id is unchanged.
std::vector<NewEpisode> RouteState::begin_episodes(std::span<const std::uint64_t> lanes,
                                                   std::span<const std::string> ids, bool restart,
                                                   std::span<const std::uint64_t> ordinals) {
  std::vector<std::optional<std::int64_t>> numbers;
  for (auto ordinal : ordinals) numbers.emplace_back(ordinal_number(ordinal));
  std::vector<NewEpisode> started;
  const auto labels = mint_labels(ids, restart, numbers, started);
  apply_lane_episodes(lanes, ids, labels, restart, true);
  return started;
}

// Marks every episode as a restart. A missing ordinal falls back to `label_counter_`. Lanes keep
// their counters unless their id changes.
std::vector<NewEpisode> RouteState::begin_autoreset_episodes(std::span<const std::uint64_t> lanes,
                                                             std::span<const std::string> ids,
                                                             std::span<const std::optional<std::uint64_t>> ordinals) {
  std::vector<std::optional<std::int64_t>> numbers;
  for (const auto& ordinal : ordinals) {
    numbers.push_back(ordinal ? std::optional(ordinal_number(*ordinal)) : std::nullopt);
  }
  std::vector<NewEpisode> started;
  const auto labels = mint_labels(ids, true, numbers, started);
  apply_lane_episodes(lanes, ids, labels, true, false);
  return started;
}

std::optional<EpisodeLabel> RouteState::lookup_episode_label(const std::string& id) {
  // Counted even when the id turns out to be unknown.
  ++completions_seen_;
  auto entry = labels_.find(id);
  if (entry == labels_.end()) return std::nullopt;
  return entry->second;
}

bool RouteState::first_completion(const std::string& id, std::uint32_t env_index) {
  // An empty id always counts as first and is not remembered.
  if (id.empty()) return true;
  const auto position = lane_position(static_cast<std::int32_t>(std::min<std::uint32_t>(env_index, 2147483647)));
  auto& recent = recent_completions_[position.value_or(lanes_.size())];
  if (recent[0] == id || recent[1] == id) return false;
  // Shifts the pair: ["a","b"] followed by "c" becomes ["b","c"]. After that, "a" would count as
  // first again.
  recent[0] = std::exchange(recent[1], id);
  return true;
}

std::size_t RouteState::completed_ids_held() const {
  std::size_t held = 0;
  // Counts the non-empty slots across all lanes and the extra slot.
  for (const auto& recent : recent_completions_) held += !recent[0].empty() + !recent[1].empty();
  return held;
}

std::optional<std::int64_t> RouteState::episode_seed_of(const std::string& id) const {
  auto entry = seeds_by_episode_.find(id);
  if (entry == seeds_by_episode_.end()) return std::nullopt;
  return entry->second;
}

std::optional<std::uint64_t> RouteState::trial_index_of(const std::string& id) const {
  auto entry = trials_by_episode_.find(id);
  if (entry == trials_by_episode_.end()) return std::nullopt;
  return entry->second;
}

// Linear search that returns the first lane holding this env index.
std::optional<std::size_t> RouteState::lane_position(std::int32_t env_index) const {
  if (env_index < 0) return std::nullopt;
  for (std::size_t position = 0; position < lanes_.size(); ++position) {
    if (lanes_[position].env_index == env_index) return position;
  }
  return std::nullopt;
}

// A lane without an episode gives "". Skipped lanes leave no entry, so positions can shift.
std::vector<std::string> RouteState::lane_episode_ids(std::span<const std::uint64_t> lanes) const {
  std::vector<std::string> ids;
  for (auto index : lanes) {
    if (index >= lanes_.size()) continue;
    const LaneState& lane = lanes_[index];
    ids.push_back(lane.episode ? lane.episode->episode_id : std::string());
  }
  return ids;
}

// The scalar fields come from the first in-range lane. If every index is out of range, the
// snapshot keeps its defaults and has empty vectors.
LaneSnapshot RouteState::lane_snapshot(std::span<const std::uint64_t> lanes) const {
  LaneSnapshot snapshot;
  bool first = true;
  for (auto index : lanes) {
    if (index >= lanes_.size()) continue;
    const LaneState& lane = lanes_[index];
    snapshot.episode_ids.push_back(lane.episode ? lane.episode->episode_id : std::string());
    snapshot.labels.push_back(lane.episode ? lane.episode->label : std::string());
    if (first) {
      first = false;
      snapshot.episode_id = snapshot.episode_ids.back();
      snapshot.label = snapshot.labels.back();
      snapshot.steps = lane.steps;
      snapshot.env_index = lane.env_index;
      snapshot.fresh = lane.fresh;
    }
  }
  return snapshot;
}

std::int64_t RouteState::first_lane_steps(std::span<const std::uint64_t> lanes) const {
  for (auto index : lanes) {
    if (index < lanes_.size()) return lanes_[index].steps;
  }
  return 0;
}

RouteIdentity RouteState::route_identity() const {
  return RouteIdentity{env_id_, env_component_id_, model_component_id_, std::nullopt};
}

// Only the front of `lanes` is checked, and it must be in range with a non-negative env index; in
// any other case `env_index` stays unset.
RouteIdentity RouteState::event_identity(std::span<const std::uint64_t> lanes, bool per_lane) const {
  RouteIdentity identity = route_identity();
  if (per_lane && !lanes.empty() && lanes.front() < lanes_.size() && lanes_[lanes.front()].env_index >= 0) {
    identity.env_index = lanes_[lanes.front()].env_index;
  }
  return identity;
}

std::string RouteState::next_request_id(std::string_view label) {
  // Incremented before formatting, and shared by every label: the first id ends in ":000001", and
  // the next one for any label ends in ":000002".
  ++model_request_seq_;
  return fmt::format("{}:{}:{:06}", env_id_, label, model_request_seq_);
}

pb::model_v1::AdapterContext RouteState::context(std::string_view label) {
  return pb::model_v1::AdapterContext{session_id_, env_id_, next_request_id(label)};
}

// Each call uses up one request id. `episode_info` gets one entry per in-range lane, in the given
// order; a lane without an episode gets a default entry, and an id with no registered seed gets no
// seed.
pb::model_v1::PredictRequest RouteState::observation_request_context(std::span<const std::uint64_t> lanes,
                                                                     bool after_step,
                                                                     std::optional<SpaceValue> observation) {
  pb::model_v1::PredictRequest request;
  request.context = context(after_step ? "step_observation" : "reset_observation");
  for (auto index : lanes) {
    if (index >= lanes_.size()) continue;
    const LaneState& lane = lanes_[index];
    pb::model_v1::EpisodeInfo info;
    if (lane.episode) {
      info.episode_id = lane.episode->episode_id;
      info.seed = episode_seed_of(info.episode_id);
    }
    request.episode_info.push_back(std::move(info));
  }
  request.observation = std::move(observation);
  return request;
}

// Uses up one request id, under the "reset_adapter" label.
pb::model_v1::ResetAdapterRequest RouteState::reset_adapter_request(std::vector<std::string> ids) {
  return pb::model_v1::ResetAdapterRequest{context("reset_adapter"), std::move(ids)};
}

}  // namespace tovrel::runtime
