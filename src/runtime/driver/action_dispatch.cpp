// Action dispatch: once per loop iteration, every Ready group with an action waiting sends the
// next action of its chunk through the action hooks to the environment as one step.
#include "base/log.hpp"
#include "grpc/wire/message_writer.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime::detail {

// Walks the groups by index. For each Ready group with an action, it pops one action and hands the
// environment step to env_ops as a task. The first hook or environment error returns at once,
// leaving later groups undispatched in this call.
asio::awaitable<std::optional<RuntimeError>> dispatch_ready_actions(RouteContext& route) {
  Runner& runner = route.runner;
  RouteState& state = route.state;
  for (std::size_t index = 0; index < route.groups.size(); ++index) {
    LaneGroup& group = route.groups[index];
    if (group.status != GroupStatus::Ready) continue;
    // An empty queue is refilled from an ActionsReady phase, moving the whole chunk in and setting
    // the phase back to idle.
    if (group.queue.empty()) {
      auto* ready = std::get_if<ActionsReady>(&group.phase);
      if (ready == nullptr) continue;
      group.queue = std::move(ready->actions);
      group.phase = PhaseIdle{};
    }
    if (group.queue.empty()) continue;
    SpaceValue popped = std::move(group.queue.front());
    group.queue.pop_front();
    // Requests the next predict early once at most prefetch_lead actions remain, the group is idle
    // and a staged value exists. With a lead of 2 and a chunk of 4, the second pop leaves 2 and
    // triggers it.
    if (runner.prefetch_lead != 0 && group.queue.size() <= runner.prefetch_lead &&
        std::holds_alternative<PhaseIdle>(group.phase) && group.staged) {
      group.phase = WaitingPredict{*group.staged};
    }
    // The step index is one past what first_lane_steps reports for the group's lanes.
    const auto step_index = static_cast<std::uint64_t>(state.first_lane_steps(group.lane_ids)) + 1;
    pb::env_v1::StepRequest request;
    if (runner.hooks->passes_through()) {
      const auto start = std::chrono::steady_clock::now();
      // In pass-through mode the action goes out untransformed, but a time is still recorded under
      // the same metric.
      route.recorder.record("runner.transform_action", "runner", "rpc.total", MetricUnit::ms, elapsed_ms(start));
      request.action = std::move(popped);
    } else {
      const auto snapshot = state.lane_snapshot(group.lane_ids);
      // popped fills two fields of the event; only event.action is later replaced by the
      // transformed value.
      ActionEvent event{state.session_id(),
                        state.event_identity(group.lane_ids, group.per_lane),
                        snapshot.episode_id,
                        snapshot.label,
                        snapshot.episode_ids,
                        snapshot.labels,
                        snapshot.env_index,
                        popped,
                        popped,
                        runner.action_space,
                        step_index};
      const auto start = std::chrono::steady_clock::now();
      auto transforming = runner.hooks->transform_action(event);
      auto transformed = co_await std::move(transforming);
      route.recorder.record("runner.transform_action", "runner", "rpc.total", MetricUnit::ms, elapsed_ms(start));
      if (!transformed) {
        warn_hook_failed("transform_action", transformed.error());
        // A transform failure ends dispatch with a hook error, and the popped action is not put
        // back.
        co_return RuntimeError::hook(std::move(transformed.error()));
      }
      event.action = std::move(*transformed);
      auto receiving = runner.hooks->action_received(event);
      // A failure here is only logged; the step still goes out.
      if (auto received = co_await std::move(receiving); !received) {
        warn_hook_failed("action_received", received.error());
      }
      request.action = std::move(event.action);
    }
    request.timeout_ms = timeout_ms(runner.spec.step_timeout);
    // Lockstep groups send no env_indices.
    if (!group.lockstep()) request.env_indices = group.lanes;
    request.episode_ids = lane_episode_ids_with(state, group, group.episode_overrides);
    const auto request_bytes = static_cast<std::uint64_t>(wire::encoded_len(request));
    RuntimeError::Timeout timeout{"env.step", runner.spec.env_id, runner.spec.env_component_id, step_index,
                                  runner.spec.step_timeout};
    // If the environment cannot be taken, the error returns before the status changes, so the
    // group stays Ready.
    auto env = take_group_env(group);
    if (!env) co_return std::move(env.error());
    // Set before spawning, so later calls skip this group while its status is Stepping.
    group.status = GroupStatus::Stepping;
    route.env_ops.spawn_step(std::move(*env), std::move(request), std::move(timeout), index, request_bytes);
  }
  co_return std::nullopt;
}

}  // namespace tovrel::runtime::detail
