// Round application: one finished reset or step applied to the lane group that launched it:
// timings, episode starts and completions with their summaries and hooks, the discard of a
// chunk whose episode ended, and the group's next move (done, reset, or emit the observation).
#include <fmt/format.h>

#include <cmath>

#include "base/log.hpp"
#include "grpc/wire/encoded_lengths.hpp"
#include "grpc/wire/message_writer.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime::detail {
namespace {

using pb::env_v1::EpisodeMetadata;

RequestTiming timing_of(const grpc_layer::RequestTimings& reply) {
  RequestTiming timing;
  timing.endpoint_total_ns = reply.endpoint_total_ns;
  timing.decode_ns = reply.decode_ns;
  timing.user_ns = reply.user_ns;
  timing.encode_ns = reply.encode_ns;
  timing.queue_ns = reply.queue_ns;
  timing.lane_skew_ns = reply.lane_skew_ns;
  return timing;
}

// A nonzero integer or double, or a true flag, counts as success. Because `!(x == 0.0)` holds for
// NaN, a NaN counts as success. Any other kind gives nullopt.
std::optional<bool> success_value(const pb::spaces_v1::MetaValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value.kind)) return *integer != 0;
  if (const auto* number = std::get_if<double>(&value.kind)) return !(*number == 0.0);
  if (const auto* flag = std::get_if<bool>(&value.kind)) return *flag;
  return std::nullopt;
}

// For example, a start of 1'000'000'000 and an end of 3'500'000'000 give 2500. An end at or before
// the start gives 0.
std::uint64_t duration_of(const EpisodeMetadata& record) {
  // The difference of two signed 64-bit instants may not fit one: compute it wide.
  const __int128 difference = static_cast<__int128>(record.end_timestamp_ns) - record.start_timestamp_ns;
  if (difference <= 0) return 0;
  return static_cast<std::uint64_t>(difference / 1'000'000);
}

// Adds the episode summary only when `max_episodes` is set, then calls the `episode_completed`
// hook unless hooks pass through. The env index is clamped to the signed 32-bit range, a negative
// step count becomes 0, and an episode with no label gets number 0.
asio::awaitable<void> complete_episode(RouteContext& route, const EpisodeMetadata& record,
                                       const RouteIdentity& identity) {
  RouteState& state = route.state;
  const auto label = state.lookup_episode_label(record.episode_id);
  const auto seed = state.episode_seed_of(record.episode_id);
  const auto trial = state.trial_index_of(record.episode_id);
  const auto duration = duration_of(record);
  const auto env_index = static_cast<std::int32_t>(std::min<std::uint32_t>(record.env_index, 2147483647));
  const auto steps = static_cast<std::uint64_t>(std::max<std::int64_t>(record.step_count, 0));
  const std::int64_t number = label ? label->number : 0;
  if (route.runner.spec.max_episodes) {
    state.push_episode_summary(EpisodeSummary{seed, trial, number, steps, record.cumulative_reward, duration,
                                              env_index, record.terminated, record.truncated,
                                              episode_success(record.final_info)});
  }
  if (route.runner.hooks->passes_through()) co_return;
  EpisodeCompleted event{seed,
                         trial,
                         state.session_id(),
                         identity,
                         record.episode_id,
                         label ? label->label : std::string(),
                         number,
                         steps,
                         record.cumulative_reward,
                         duration,
                         record.final_info,
                         env_index,
                         record.terminated,
                         record.truncated};
  auto completing = route.runner.hooks->episode_completed(std::move(event));
  if (auto completed = co_await std::move(completing); !completed) {
    warn_hook_failed("episode_completed", completed.error());
  }
}

std::uint64_t response_bytes(const pb::env_v1::StepResponse& response) { return wire::encoded_len(response); }
std::uint64_t response_bytes(const pb::env_v1::ResetResponse& response) { return wire::encoded_len(response); }

// Requires the episodes the reset staged. Only the initial reset logs through the hook. The
// episodes begin with the restart flag set on later resets, and the round clock restarts just
// before the first observation is emitted.
asio::awaitable<std::expected<void, RuntimeError>> apply_reset(RouteContext& route, std::size_t index,
                                                               pb::env_v1::ResetResponse response, Duration elapsed,
                                                               bool initial) {
  LaneGroup& group = route.groups[index];
  if (!group.episodes) {
    co_return std::unexpected(RuntimeError::protocol("internal error: a reset in flight has its episodes staged"));
  }
  StagedEpisodes staged = std::move(*group.episodes);
  group.episodes.reset();
  auto identity = route.state.event_identity(group.lane_ids, group.per_lane);
  if (initial) {
    LogEvent event{route.state.session_id(), identity,
                   fmt::format("env reset complete in {:.0f}ms ({} episode(s) ready)", duration_ms(elapsed),
                               staged.ids.size()),
                   "runtime", 1};
    auto logging = route.runner.hooks->log(std::move(event));
    if (auto logged = co_await std::move(logging); !logged) warn_hook_failed("log", logged.error());
  }
  auto started = route.state.begin_episodes(group.lane_ids, staged.ids, !initial, staged.ordinals);
  auto announcing = notify_episode_started(route, std::move(started), std::move(identity));
  co_await std::move(announcing);
  group.round_clock = std::chrono::steady_clock::now();
  auto emitting = emit_observations(route, index, std::move(response.observation), std::move(response.infos), false);
  co_return co_await std::move(emitting);
}

// The round's bookkeeping: its time, the group Ready again, the lanes' rewards and steps.
void record_round(RouteContext& route, LaneGroup& group, const pb::env_v1::StepResponse& response) {
  // Records the time since the previous round clock, then restarts it so the next round starts
  // timing from here.
  route.recorder.record("runner.round", "runner", "rpc.total", MetricUnit::ms, elapsed_ms(group.round_clock));
  group.round_clock = std::chrono::steady_clock::now();
  group.status = GroupStatus::Ready;
  ++group.steps_applied;
  route.state.record_step(group.lane_ids, response.rewards);
}

// The step_completed hook. A step whose episodes the environment restarted carries the new
// episodes' infos, which go with their first observation instead.
asio::awaitable<void> announce_step(RouteContext& route, const LaneGroup& group, const RouteIdentity& identity,
                                    const pb::env_v1::StepResponse& response, bool had_overrides) {
  // Runs before `begin_overridden_episodes`, so the snapshot still names the episodes that took
  // this step.
  if (route.runner.hooks->passes_through()) co_return;
  RouteState& state = route.state;
  const auto snapshot = state.lane_snapshot(group.lane_ids);
  StepCompleted step_event{state.session_id(),
                           identity,
                           snapshot.episode_id,
                           snapshot.label,
                           response.rewards,
                           snapshot.steps,
                           had_overrides ? std::nullopt : response.infos,
                           snapshot.env_index};
  auto stepping = route.runner.hooks->step_completed(std::move(step_event));
  if (auto stepped = co_await std::move(stepping); !stepped) warn_hook_failed("step_completed", stepped.error());
}

// An autoreset environment has started the episodes named when their predecessors ended:
// they begin now, under those names, with fresh ordinals.
asio::awaitable<void> begin_overridden_episodes(RouteContext& route, LaneGroup& group, const RouteIdentity& identity) {
  RouteState& state = route.state;
  auto overrides = std::exchange(group.episode_overrides, {});
  queue_override_evictions(route, overrides);
  auto ids = lane_episode_ids_with(state, group, overrides);
  std::vector<std::optional<std::uint64_t>> ordinals;
  for (const std::uint32_t lane : group.lanes) {
    if (!overrides.contains(lane)) {
      ordinals.emplace_back();
      continue;
    }
    auto ordinal = state.reserve_episode_ordinals(1, false);
    ordinals.push_back(ordinal ? std::optional(ordinal->front()) : std::nullopt);
  }
  auto started = state.begin_autoreset_episodes(group.lane_ids, ids, ordinals);
  auto announcing = notify_episode_started(route, std::move(started), identity);
  co_await std::move(announcing);
}

// The episodes this step ended, each once: those the environment reports, then those the
// route's own limits end.
std::vector<EpisodeMetadata> take_completions(RouteContext& route, const LaneGroup& group,
                                              pb::env_v1::StepResponse& response) {
  // An environment record is kept only the first time its episode completes. The limit records
  // then exclude lanes already reported; their `first_completion` result is not checked.
  std::vector<EpisodeMetadata> completed;
  for (auto& record : response.completed_episodes) {
    if (route.state.first_completion(record.episode_id, record.env_index)) completed.push_back(std::move(record));
  }
  for (auto& record : episodes_over_limits(route, group.lane_ids, completed)) {
    route.state.first_completion(record.episode_id, record.env_index);
    completed.push_back(std::move(record));
  }
  return completed;
}

// Whatever the group had planned past an episode's end is dropped: its buffered actions and
// the answer of a predict still out. An autoreset lane's next episode gets its name now.
void discard_after_completion(RouteContext& route, LaneGroup& group, const std::vector<EpisodeMetadata>& completed) {
  // Warned once per runner, and only for a group of at least 2 lanes that had frames queued.
  if (!group.queue.empty() && group.lanes.size() >= 2 && !route.runner.lockstep_discard_warned) {
    route.runner.lockstep_discard_warned = true;
    TOVREL_WARN(log_target,
                "a lane's episode ended mid-chunk on a lockstep vector group: chunk replay is whole-batch, so every "
                "lane's buffered frames were discarded and the group re-plans. Serve lanes, or use an execution "
                "horizon of 1.",
                log::field("num_envs", group.lanes.size()), log::field("discarded_frames", group.queue.size()));
  }
  group.queue.clear();
  // A predict already out is marked stale so `deliver_actions` drops its answer. Any other phase
  // goes back to idle.
  if (auto* in_flight = std::get_if<PredictInFlight>(&group.phase)) {
    in_flight->stale = true;
  } else {
    group.phase = PhaseIdle{};
  }
  // Each completed lane of an autoreset route gets one fresh id for its next episode. An id
  // already assigned is kept.
  if (route.runner.spec.autoresets()) {
    for (const EpisodeMetadata& record : completed) {
      if (!group.episode_overrides.contains(record.env_index)) {
        group.episode_overrides.emplace(record.env_index, new_episode_ids(1).front());
      }
    }
  }
}

// True once the route has seen its requested episodes.
bool requested_episodes_seen(const RouteContext& route) {
  const auto& max_episodes = route.runner.spec.max_episodes;
  const auto seen = route.state.completions_seen();
  // False when `max_episodes` is unset or the count is negative.
  return max_episodes && seen >= 0 && static_cast<std::uint64_t>(seen) >= *max_episodes;
}

// Applies one step in this order: round bookkeeping, the step hook under the old episodes, then
// the episodes named by earlier completions. After that come this step's completions and their
// summaries, and the discard of plans past an ended episode. Last comes the group's next move:
// `Done`, a new reset, or emitting the observation.
asio::awaitable<std::expected<void, RuntimeError>> apply_step(RouteContext& route, std::size_t index,
                                                              pb::env_v1::StepResponse response) {
  LaneGroup& group = route.groups[index];
  const bool autoreset = route.runner.spec.autoresets();
  const auto identity = route.state.event_identity(group.lane_ids, group.per_lane);
  record_round(route, group, response);
  const bool had_overrides = !group.episode_overrides.empty();
  auto announcing = announce_step(route, group, identity, response, had_overrides);
  co_await std::move(announcing);
  if (had_overrides) {
    auto beginning = begin_overridden_episodes(route, group, identity);
    co_await std::move(beginning);
  }

  const std::vector<EpisodeMetadata> completed = take_completions(route, group, response);
  for (const EpisodeMetadata& record : completed) {
    auto completing = complete_episode(route, record, identity);
    co_await std::move(completing);
  }
  // Autoreset routes queue their evictions later, through the overrides, when the next episodes
  // begin.
  if (!autoreset) queue_completed_evictions(route, completed);
  if (!completed.empty()) discard_after_completion(route, group, completed);

  // Per-lane groups of an autoreset route are never reset by the runtime, so they finish
  // here too; without this a route with max_episodes would step on past its episodes forever.
  if (requested_episodes_seen(route) && (!group.per_lane || autoreset)) {
    // On finishing, the lanes whose next episode was already named still have their current
    // episodes evicted.
    queue_override_evictions(route, std::exchange(group.episode_overrides, {}));
    group.status = GroupStatus::Done;
    group.phase = PhaseIdle{};
    co_return std::expected<void, RuntimeError>{};
  }
  // Without autoreset, any completion resets the group instead of emitting this observation.
  if (!autoreset && !completed.empty()) {
    plan_reset_batch(route, index, false);
    co_return std::expected<void, RuntimeError>{};
  }
  auto emitting = emit_observations(route, index, std::move(response.observation),
                                    had_overrides ? std::move(response.infos) : std::nullopt, true);
  co_return co_await std::move(emitting);
}

}  // namespace

// `is_success` is checked first. If that entry is missing or of an unrecognized kind, `success`
// decides. For example, an `is_success` string with `success` equal to 1 gives true. An empty or
// absent info map gives nullopt.
std::optional<bool> episode_success(const std::optional<MetaMap>& final_info) {
  if (!final_info || final_info->entries.empty()) return std::nullopt;
  if (auto entry = final_info->entries.find("is_success"); entry != final_info->entries.end()) {
    if (auto value = success_value(entry->second)) return value;
  }
  if (auto entry = final_info->entries.find("success"); entry != final_info->entries.end()) {
    return success_value(entry->second);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<void, RuntimeError>> run_round(RouteContext& route, EnvOperationOutcome outcome) {
  // An unknown group index is a protocol error, reported before any group state is touched.
  if (outcome.group >= route.groups.size()) {
    co_return std::unexpected(RuntimeError::protocol("internal error: env operation for an unknown lane group"));
  }
  LaneGroup& group = route.groups[outcome.group];
  // The handle goes back to the group before the result is checked, so the group holds it whether
  // the operation succeeded or failed.
  group.env = std::move(outcome.env);
  if (outcome.is_reset()) {
    auto& result = std::get<EnvReply<pb::env_v1::ResetResponse>>(outcome.result);
    if (!result) co_return std::unexpected(std::move(result.error()));
    // Request metrics are recorded only for a successful reply, before it is applied.
    route.recorder.record_request("env.reset", "env", outcome.elapsed, timing_of(result->timings),
                                  outcome.request_bytes, response_bytes(result->reply));
    auto applying = apply_reset(route, outcome.group, std::move(result->reply), outcome.elapsed, outcome.initial);
    co_return co_await std::move(applying);
  }
  auto& result = std::get<EnvReply<pb::env_v1::StepResponse>>(outcome.result);
  if (!result) co_return std::unexpected(std::move(result.error()));
  route.recorder.record_request("env.step", "env", outcome.elapsed, timing_of(result->timings), outcome.request_bytes,
                                response_bytes(result->reply));
  auto applying = apply_step(route, outcome.group, std::move(result->reply));
  co_return co_await std::move(applying);
}

}  // namespace tovrel::runtime::detail
