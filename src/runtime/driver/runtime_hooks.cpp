/*
 * Gives NoopHooks its pass-through behaviour. Each notification coroutine completes at once with a
 * successful HookResult, and each transform hands back the value its event carried.
 */
#include "runtime/driver/runtime_hooks.hpp"

namespace tovrel::runtime {

asio::awaitable<HookResult> NoopHooks::session_started(SessionStarted) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::episode_started(EpisodeStarted) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::episode_completed(EpisodeCompleted) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::action_received(ActionEvent) { co_return HookResult{}; }
asio::awaitable<std::expected<SpaceValue, std::string>> NoopHooks::transform_action(ActionEvent event) {
  // The event arrives by value, so its action is moved out to the caller rather than copied.
  co_return std::move(event.action);
}
asio::awaitable<HookResult> NoopHooks::step_completed(StepCompleted) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::observation_emitted(ObservationEvent) { co_return HookResult{}; }
asio::awaitable<std::expected<std::optional<SpaceValue>, std::string>> NoopHooks::transform_observation(
    ObservationEvent event) {
  // The optional is returned as it came. An event without an observation yields an empty optional,
  // not an error.
  co_return std::move(event.observation);
}
asio::awaitable<HookResult> NoopHooks::session_ended(SessionEnded) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::on_telemetry(TelemetryReport) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::session_failed(SessionFailed) { co_return HookResult{}; }
asio::awaitable<HookResult> NoopHooks::log(LogEvent) { co_return HookResult{}; }

}  // namespace tovrel::runtime
