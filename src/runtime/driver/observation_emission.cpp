// Observation emission (the observation hooks, the group's next model request and its
// observation-history rows) and the announcement of episodes that have just begun.
#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime::detail {
namespace {

// Cap on observation-history rows a group may buffer while its queued actions are still being
// played out; rows only grow while the queue is non-empty.
constexpr std::size_t max_history_rows = 1023;

}  // namespace

// Builds the group's next predict request from a reset or step observation. Unless hooks pass
// through, it runs the transform hook, then the `observation_emitted` hook. Then it adds the
// history rows, stages a copy of the request and marks the group `Ready`. A failed transform hook
// or a history overflow returns an error and leaves the group's status unchanged.
asio::awaitable<std::expected<void, RuntimeError>> emit_observations(RouteContext& route, std::size_t index,
                                                                     std::optional<SpaceValue> observation,
                                                                     std::optional<MetaMap> infos, bool after_step) {
  LaneGroup& group = route.groups[index];
  RouteState& state = route.state;
  pb::model_v1::PredictRequest request;
  // On the pass-through path the observation is used unchanged; the transform metric is still
  // recorded here, timing no work, so it is present on both paths.
  if (route.runner.hooks->passes_through()) {
    request = state.observation_request_context(group.lane_ids, after_step, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    route.recorder.record("runner.transform_observation", "runner", "rpc.total", MetricUnit::ms, elapsed_ms(start));
    request.observation = std::move(observation);
  } else {
    auto identity = state.event_identity(group.lane_ids, group.per_lane);
    request = state.observation_request_context(group.lane_ids, after_step, observation);
    auto snapshot = state.lane_snapshot(group.lane_ids);

    ObservationEvent event{state.session_id(),
                           std::move(identity),
                           snapshot.episode_id,
                           snapshot.label,
                           snapshot.episode_ids,
                           snapshot.labels,
                           observation,
                           std::move(observation),
                           route.runner.observation_space,
                           snapshot.steps,
                           std::move(infos),
                           snapshot.env_index,
                           static_cast<std::uint32_t>(group.lanes.size()),
                           !after_step};
    // Times only the transform hook, as on the pass-through path.
    const auto start = std::chrono::steady_clock::now();
    auto transforming = route.runner.hooks->transform_observation(event);
    auto transformed = co_await std::move(transforming);
    route.recorder.record("runner.transform_observation", "runner", "rpc.total", MetricUnit::ms, elapsed_ms(start));
    // A failing transform is fatal to this emission. A failing `observation_emitted` only warns.
    if (!transformed) {
      warn_hook_failed("transform_observation", transformed.error());
      co_return std::unexpected(RuntimeError::hook(std::move(transformed.error())));
    }
    // The event takes a copy before the request takes the moved value; reversing these two lines
    // would hand the event a moved-from observation.
    event.observation = *transformed;
    request.observation = std::move(*transformed);
    auto emitting = route.runner.hooks->observation_emitted(std::move(event));
    if (auto emitted = co_await std::move(emitting); !emitted) warn_hook_failed("observation_emitted", emitted.error());
  }

  // While actions from an earlier chunk remain queued, each observation becomes a history row
  // instead of feeding a predict. Once the queue is empty, the buffered rows go with the request
  // and the buffer is emptied.
  if (route.runner.delivers_history) {
    request.step = static_cast<std::int64_t>(group.steps_applied);
    if (!group.queue.empty()) {
      // Checked before the push, so the buffer holds at most `max_history_rows` rows.
      if (group.history_rows.size() >= max_history_rows) {
        co_return std::unexpected(RuntimeError::protocol(
            fmt::format("route {} buffered {} observation-history rows without a predict: the model endpoint returned "
                        "a chunk longer than any execution horizon the runtime supports",
                        state.env_id(), group.history_rows.size())));
      }
      group.history_rows.push_back(pb::model_v1::ObservationHistoryFrame{
          request.observation, request.episode_info, static_cast<std::int64_t>(group.steps_applied)});
    } else {
      request.history = std::exchange(group.history_rows, {});
      if (!request.history.empty()) {
        route.recorder.record("model.predict", "model", "history.rows", MetricUnit::count,
                              static_cast<double>(request.history.size()));
      }
    }
  }
  // The staged copy lets a group re-enter `WaitingPredict` later, after a stale predict answer is
  // dropped.
  group.staged = request;
  group.status = GroupStatus::Ready;
  // A group with queued actions, or one whose phase is not idle, stays `Ready` with its request
  // staged but does not ask for a predict yet.
  if (group.queue.empty() && std::holds_alternative<PhaseIdle>(group.phase)) {
    group.phase = WaitingPredict{std::move(request)};
  }
  co_return std::expected<void, RuntimeError>{};
}

// Calls the `episode_started` hook once per new episode, in order. A failing call only warns, and
// the remaining episodes are still announced.
asio::awaitable<void> notify_episode_started(RouteContext& route, std::vector<NewEpisode> started,
                                             RouteIdentity identity) {
  if (route.runner.hooks->passes_through()) co_return;
  for (NewEpisode& episode : started) {
    EpisodeStarted event{route.state.episode_seed_of(episode.episode_id),
                         route.state.trial_index_of(episode.episode_id),
                         route.state.session_id(),
                         identity,
                         std::move(episode.episode_id),
                         std::move(episode.label),
                         episode.number,
                         episode.position,
                         episode.restart};
    auto announcing = route.runner.hooks->episode_started(std::move(event));
    if (auto announced = co_await std::move(announcing); !announced) {
      warn_hook_failed("episode_started", announced.error());
    }
  }
}

}  // namespace tovrel::runtime::detail
