// Reset planning: forming the lane groups, resetting one group with its episode ordinals,
// seeds, trial indices and fresh wire episode ids, the runtime's own episode limits, and
// queueing ended episodes' ids for eviction from the model.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid_text.hpp"
#include "grpc/wire/message_writer.hpp"
#include "runtime/driver/route_context.hpp"
#include "runtime/driver/seeds.hpp"

namespace tovrel::runtime::detail {

using pb::core_v1::AutoresetMode;
using pb::spaces_v1::MetaValue;

// A `num_envs` of 0 is treated as 1. With `subset_step` and at least 2 envs, each lane gets its
// own per-lane group; for example, 3 envs give {0},{1},{2}. Otherwise one group holds every lane.
// Each group starts with its own copy of the runner's env handle.
std::vector<LaneGroup> init_route_groups(const Runner& runner) {
  const std::uint64_t n = std::max<std::uint64_t>(runner.spec.num_envs, 1);
  auto make = [&](std::vector<std::uint32_t> lanes, bool per_lane) {
    LaneGroup group;
    group.env = runner.env;
    // `lane_ids` is filled from the same lane numbers before `lanes` takes the vector by move.
    group.lane_ids.assign(lanes.begin(), lanes.end());
    group.lanes = std::move(lanes);
    group.per_lane = per_lane;
    return group;
  };
  std::vector<LaneGroup> groups;
  if (runner.spec.num_envs >= 2 && runner.spec.subset_step) {
    for (std::uint64_t lane = 0; lane < n; ++lane) groups.push_back(make({static_cast<std::uint32_t>(lane)}, true));
  } else {
    std::vector<std::uint32_t> lanes;
    for (std::uint64_t lane = 0; lane < n; ++lane) lanes.push_back(static_cast<std::uint32_t>(lane));
    groups.push_back(make(std::move(lanes), false));
  }
  return groups;
}

// One fresh UUID text per lane, used as the wire episode ids for a reset.
std::vector<std::string> new_episode_ids(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(core::new_uuid_text());
  return ids;
}

namespace {

// True when the metadata's reset-options entry is the string "trial_index", or a list holding that
// string. Any other kind, or a missing entry, gives false.
bool declares_trial_index(const RuntimeSessionSpec& spec) {
  const MetaMap* metadata = spec.metadata();
  if (metadata == nullptr) return false;
  auto entry = metadata->entries.find("tovrel.env.v1.reset_options");
  if (entry == metadata->entries.end()) return false;
  if (const auto* text = std::get_if<std::string>(&entry->second.kind)) return *text == "trial_index";
  if (const auto* list = std::get_if<pb::spaces_v1::MetaList>(&entry->second.kind)) {
    for (const MetaValue& item : list->items) {
      if (const auto* text = std::get_if<std::string>(&item.kind); text && *text == "trial_index") return true;
    }
  }
  return false;
}

// Seeds are all-or-nothing; an empty result means the reset runs unseeded. With `episode_seeds`,
// each ordinal indexes the list. For example, 4 seeds and ordinals {3,4} cover only one episode,
// so the batch warns and runs unseeded. Without it, seeds are derived from `spec.seed`. Per-lane
// groups use the ordinal and lane 0. A vector group uses its `reset_round` and each lane number.
std::vector<std::int64_t> choose_seeds(RouteContext& route, const LaneGroup& group,
                                       const std::vector<std::uint64_t>& ordinals) {
  const RuntimeSessionSpec& spec = route.runner.spec;
  std::vector<std::int64_t> seeds;
  if (!spec.episode_seeds.empty()) {
    for (auto ordinal : ordinals) {
      if (ordinal < spec.episode_seeds.size()) seeds.push_back(spec.episode_seeds[ordinal]);
    }
    if (seeds.size() == ordinals.size()) return seeds;
    if (!seeds.empty()) {
      TOVREL_WARN(log_target, "episode_seeds cannot cover this reset batch; it runs unseeded",
                  log::field("lanes", group.lanes.size()));
    }
    return {};
  }
  if (!spec.seed) return {};
  if (group.per_lane) {
    for (auto ordinal : ordinals) seeds.push_back(derive_episode_seed(*spec.seed, spec.session_id, ordinal, 0));
  } else {
    for (auto lane : group.lanes) {
      seeds.push_back(derive_episode_seed(*spec.seed, spec.session_id, group.reset_round, lane));
    }
  }
  return seeds;
}

}  // namespace

// Plans and launches one reset of the group. When no ordinals or trial indices are left, it marks
// the group `Done` instead. Seeds and trial indices are registered against fresh episode ids
// before the request is sent. The group's queued actions, history rows and overrides are cleared,
// and its status becomes `Resetting` only once the env handle has been taken.
void plan_reset_batch(RouteContext& route, std::size_t index, bool initial) {
  LaneGroup& group = route.groups[index];
  const RuntimeSessionSpec& spec = route.runner.spec;
  const std::size_t n = group.lanes.size();
  auto ordinals = route.state.reserve_episode_ordinals(n, group.per_lane);
  if (!ordinals) {
    group.status = GroupStatus::Done;
    group.phase = PhaseIdle{};
    return;
  }
  std::vector<std::uint64_t> trials;
  if (!spec.autoresets()) {
    auto issued = route.state.issue_trial_indices(spec.trial_index_base.value_or(0), n);
    if (!issued) {
      // Only an open-ended run gets here: a bounded one was refused before it started.
      TOVREL_WARN(log_target, "no trial index is left for another episode; the lane group stops here",
                  log::field("trial_index_base", spec.trial_index_base.value_or(0)),
                  log::field("largest_trial_index", largest_trial_index));
      group.status = GroupStatus::Done;
      group.phase = PhaseIdle{};
      return;
    }
    trials = std::move(*issued);
  }
  // `reset_round` advances before seeds are chosen, so each later reset of a vector group derives
  // different seeds; the initial reset uses the current value.
  if (!initial) ++group.reset_round;
  const auto seeds = choose_seeds(route, group, *ordinals);
  auto ids = new_episode_ids(n);
  route.state.register_episode_seeds(ids, seeds);
  if (!trials.empty()) route.state.register_trial_indices(ids, trials);
  group.episodes = StagedEpisodes{ids, *ordinals};
  group.queue.clear();
  group.history_rows.clear();
  group.episode_overrides.clear();

  pb::env_v1::ResetRequest request;
  // The trial option is sent as one integer for a single trial and as a list for several.
  if (!trials.empty()) {
    if (declares_trial_index(spec)) {
      MetaValue option;
      if (trials.size() == 1) {
        option.kind = static_cast<std::int64_t>(trials.front());
      } else {
        pb::spaces_v1::MetaList list;
        for (auto trial : trials) list.items.push_back(MetaValue{static_cast<std::int64_t>(trial)});
        option.kind = std::move(list);
      }
      request.options.emplace().entries.emplace("trial_index", std::move(option));
    } else if (spec.trial_index_base && *spec.trial_index_base != 0 &&
               !std::exchange(route.runner.trial_index_warned, true)) {
      // The `std::exchange` on `trial_index_warned` limits this warning to once per runner; it
      // fires only for a non-zero base.
      TOVREL_WARN(log_target,
                  "trial_index_base is set but the env contract declares no such reset option; the ordinal is "
                  "recorded on the episode events and summaries but not delivered to the env",
                  log::field("env_id", spec.env_id), log::field("key", "tovrel.env.v1.reset_options"),
                  log::field("option", "trial_index"));
    }
  }
  // Empty seeds are sent as they are, leaving the reset unseeded.
  request.seeds = seeds;
  request.timeout_ms = timeout_ms(spec.reset_timeout);
  // Only per-lane groups name their env indices; a vector group resets all of its lanes.
  if (group.per_lane) request.env_indices = group.lanes;
  request.episode_ids = std::move(ids);
  // Measured now, before the request is moved into the task.
  const auto request_bytes = static_cast<std::uint64_t>(wire::encoded_len(request));

  auto env = take_group_env(group);
  if (!env) {
    // A Ready group always holds its handle; a missing one leaves the group Done instead of
    // launching an operation that could never report back.
    TOVREL_WARN(log_target, env.error().to_string());
    group.status = GroupStatus::Done;
    return;
  }
  group.status = GroupStatus::Resetting;
  RuntimeError::Timeout timeout{"env.reset", spec.env_id, spec.env_component_id, 0, spec.reset_timeout};
  route.env_ops.spawn_reset(std::move(*env), std::move(request), std::move(timeout), index, request_bytes, initial);
}

// Builds truncation records for lanes whose episode has reached the runtime's own step or time
// limit. A route without autoreset and without `max_episode_steps` uses a step limit of 100000.
// Lanes with no episode, with a negative env index, or already reported by the environment this
// step are skipped. For example, with a step limit of 100, a lane at 100 steps gets a record with
// `truncated` set.
std::vector<pb::env_v1::EpisodeMetadata> episodes_over_limits(
    const RouteContext& route, std::span<const std::uint64_t> lanes,
    const std::vector<pb::env_v1::EpisodeMetadata>& completed) {
  const RuntimeSessionSpec& spec = route.runner.spec;
  std::optional<std::int64_t> step_limit = spec.max_episode_steps;
  if (!step_limit && !spec.autoresets()) step_limit = 100000;
  const auto& time_limit = spec.max_episode_seconds;
  if (!step_limit && !time_limit) return {};
  const std::int64_t now = RouteState::now_unix_ns();
  std::vector<pb::env_v1::EpisodeMetadata> records;
  for (auto index : lanes) {
    const LaneState* lane = route.state.lane(index);
    if (lane == nullptr || !lane->episode || lane->env_index < 0) continue;
    const bool reported = std::any_of(completed.begin(), completed.end(), [&](const auto& record) {
      return static_cast<std::int64_t>(record.env_index) == lane->env_index;
    });
    if (reported) continue;
    // A clock that went backwards counts as 0 seconds.
    const double seconds = static_cast<double>(std::max<std::int64_t>(now - lane->started_at_ns, 0)) / 1e9;
    const bool over = (step_limit && lane->steps >= *step_limit) || (time_limit && *time_limit <= seconds);
    if (!over) continue;
    pb::env_v1::EpisodeMetadata record;
    record.episode_id = lane->episode->episode_id;
    record.step_count = lane->steps;
    record.cumulative_reward = lane->reward;
    record.start_timestamp_ns = lane->started_at_ns;
    record.end_timestamp_ns = now;
    record.env_index = static_cast<std::uint32_t>(lane->env_index);
    record.truncated = true;
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

// The episode the lane of `env_index` holds now, queued for eviction.
void queue_lane_eviction(RouteContext& route, std::int64_t env_index) {
  // Indices outside the signed 32-bit range are ignored, so the cast below stays in range. Lanes
  // with no position, no episode or an empty id queue nothing.
  if (env_index < 0 || env_index > 2147483647) return;
  const auto position = route.state.lane_position(static_cast<std::int32_t>(env_index));
  if (!position) return;
  const LaneState* lane = route.state.lane(*position);
  if (lane == nullptr || !lane->episode || lane->episode->episode_id.empty()) return;
  route.runner.pending_evictions.push_back(lane->episode->episode_id);
}

}  // namespace

// Queues the episode each reported lane holds at the time of the call.
void queue_completed_evictions(RouteContext& route, const std::vector<pb::env_v1::EpisodeMetadata>& completed) {
  for (const auto& record : completed) queue_lane_eviction(route, record.env_index);
}

// Keyed by lane number, so this queues the episode each overridden lane still holds.
void queue_override_evictions(RouteContext& route, const std::map<std::uint32_t, std::string>& overrides) {
  for (const auto& [lane, id] : overrides) queue_lane_eviction(route, lane);
}

}  // namespace tovrel::runtime::detail
