// The route run: set-up, the session loop (reset every group, then dispatch actions, plan
// grouped predicts and apply every finished operation until done), and the route end that
// always runs: abort, drain the predict, evict, report telemetry, release and close, and the
// closing hook.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/driver/driver.hpp"
#include "runtime/driver/route_context.hpp"
#include "runtime/driver/spanned_executor.hpp"

namespace tovrel::runtime {
namespace {

using namespace detail;

// Reports the window's summary to `on_telemetry` on every tick; the first tick is at once, a
// late tick is delivered once and the missed ones are skipped.
asio::awaitable<void> telemetry_window(std::shared_ptr<TelemetryRecorder> recorder,
                                       std::shared_ptr<RuntimeHooks> hooks, Duration period, std::string session_id,
                                       RouteIdentity identity) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks sit on a grid anchored at `start`; since `next` begins equal to `start`, the first
    // wait expires at once and the first window is taken immediately.
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (;;) {
      timer.expires_at(next);
      auto ticking = timer.async_wait(asio::use_awaitable);
      co_await std::move(ticking);
      const auto now = std::chrono::steady_clock::now();
      // Dividing one duration by another gives a whole count of periods, so the next tick is the
      // first grid point after now: with a 100 ms period and a wake 250 ms after start, 250 / 100
      // + 1 = 3 and `next` is start + 300 ms, so the missed ticks are not fired in a burst.
      const auto periods = (now - start) / period + 1;
      next = start + periods * std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      auto summary = recorder->take_window();
      // An empty window reports nothing, but `continue` still re-arms the timer at the `next` just
      // computed.
      if (summary.metrics.empty()) continue;
      auto reporting = hooks->on_telemetry(TelemetryReport{session_id, identity, std::move(summary)});
      // A failed telemetry hook only warns; the window keeps ticking.
      if (auto reported = co_await std::move(reporting); !reported) {
        warn_hook_failed("on_telemetry (window)", reported.error());
      }
    }
  } catch (...) {
    // Aborted at route end.
  }
}

// Turns a raised cancel token into a `CancelSignal` event, so a loop blocked in `receive` wakes
// up; nothing is sent when the wait yields false, and the result of `try_send` is ignored.
asio::awaitable<void> watch_cancel(CancelToken cancel, async::ChannelSender<RouteEvent> events) {
  auto waiting = cancel.wait();
  if (auto raised = co_await std::move(waiting); raised) (void)events.try_send(RouteEvent(CancelSignal{}));
}

asio::awaitable<void> evict_model_adapter(RouteContext& route) {
  Runner& runner = route.runner;
  // Nothing to do unless evictions are queued and the route still holds a model side.
  if (runner.pending_evictions.empty() || !runner.model) co_return;
  // `std::exchange` empties the queued list before the call, so a failed `reset_adapter` drops
  // these evictions instead of retrying them on a later pass.
  auto request = route.state.reset_adapter_request(std::exchange(runner.pending_evictions, {}));
  // A local handle keeps the model side held across the await.
  auto model = runner.model;
  auto evicting = model->reset_adapter(std::move(request));
  if (auto evicted = co_await std::move(evicting); !evicted) {
    TOVREL_WARN(log_target, fmt::format("model reset_adapter (evict) failed: {}", log::escape_for_log(evicted.error())));
  }
}

RuntimeError cancelled(const RouteContext& route) {
  // The error carries the env id, the largest first-lane step count and the reason `run_route`
  // stored before validation.
  return RuntimeError(RuntimeError::Cancelled{route.runner.spec.env_id, runtime_step(route), route.runner.cancel_reason});
}

asio::awaitable<std::expected<std::string, RuntimeError>> run_route_session(RouteContext& route,
                                                                            async::ChannelReceiver<RouteEvent>& events,
                                                                            const CancelToken& cancel) {
  Runner& runner = route.runner;
  auto starting = runner.hooks->session_started(
      SessionStarted{route.state.session_id(), route.state.route_identity(), runner.spec.env_id});
  // A failed `session_started` hook only warns; the session still starts.
  if (auto started = co_await std::move(starting); !started) warn_hook_failed("session_started", started.error());
  route.groups = init_route_groups(runner);
  // Each group's first reset batch is planned with `initial` set before the loop takes any event.
  for (std::size_t index = 0; index < route.groups.size(); ++index) plan_reset_batch(route, index, true);

  for (;;) {
    // Checked at the top of every pass, so a raised token ends the route even while its
    // `CancelSignal` still waits in the channel.
    if (cancel.is_notified()) co_return std::unexpected(cancelled(route));
    const bool all_done = std::all_of(route.groups.begin(), route.groups.end(),
                                      [](const LaneGroup& group) { return group.status == GroupStatus::Done; });
    // Completion needs all three at once: every group `Done`, no operation outcome left to take,
    // and no predict in flight.
    if (all_done && route.env_ops.empty() && !route.predict.in_flight) co_return std::string(completed_reason);
    // Evictions queued while the last event was applied go out before new actions are dispatched.
    auto evicting = evict_model_adapter(route);
    co_await std::move(evicting);
    auto dispatching = dispatch_ready_actions(route);
    if (auto failure = co_await std::move(dispatching)) co_return std::unexpected(std::move(*failure));
    // `force` is set exactly when nothing is in flight, which is the same condition the next check
    // treats as a stall.
    const auto held_until = plan_grouped_predict(route, route.env_ops.empty() && !route.predict.in_flight);
    // With nothing in flight even after planning, only a cancel could ever wake the wait, so the
    // route ends with a protocol error instead.
    if (route.env_ops.empty() && !route.predict.in_flight) {
      co_return std::unexpected(
          RuntimeError::protocol(fmt::format("route {} stalled with no operation in flight", runner.spec.env_id)));
    }
    // Held groups go to the model when their hold ends, whether or not anything finishes by then.
    auto receiving = held_until ? events.receive_until(*held_until) : events.receive();
    auto event = co_await std::move(receiving);
    // A time-out here only means the hold ended; the next pass plans again.
    if (!event && event.error() == async::WaitError::Kind::timed_out) continue;
    if (!event) co_return std::unexpected(RuntimeError::protocol("env operation task failed: " + event.error().to_string()));
    if (auto* outcome = std::get_if<EnvOperationOutcome>(&*event)) {
      // `taken` must run once for every operation event, failures included, so that
      // `env_ops.empty()` counts only outcomes not yet taken.
      route.env_ops.taken();
      // The strategy learns the operation's duration before the round is applied.
      runner.selection_strategy->env_operation_took(outcome->elapsed);
      auto applying = run_round(route, std::move(*outcome));
      if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
    } else if (auto* failure = std::get_if<EnvTaskFailure>(&*event)) {
      route.env_ops.taken();
      co_return std::unexpected(RuntimeError::protocol("env operation task failed: " + failure->text));
    } else if (auto* predicted = std::get_if<PredictOutcome>(&*event)) {
      runner.selection_strategy->predict_took(predicted->elapsed);
      if (auto decoded = decode_predict_response(route, std::move(*predicted)); !decoded) {
        co_return std::unexpected(std::move(decoded.error()));
      }
    } else {
      // The only alternative left is `CancelSignal`.
      co_return std::unexpected(cancelled(route));
    }
  }
}

// Waits up to the shutdown time-out for the grouped predict still in flight, so that its model
// side comes back for the eviction and the release.
asio::awaitable<void> drain_predict(RouteContext& route, async::ChannelReceiver<RouteEvent>& events) {
  if (!route.predict.in_flight) co_return;
  // When now plus the time-out does not fit the clock there is no deadline, and the wait is
  // unbounded.
  const auto deadline = deadline_for(route.runner.spec.shutdown_timeout).value_or(async::Deadline::max());
  for (;;) {
    auto receiving = events.receive_until(deadline);
    auto event = co_await std::move(receiving);
    // Any wait error, the time-out included, ends the drain and falls through to the warning.
    if (!event) break;
    // Every other event, such as an outcome of an aborted operation or a cancel signal, is dropped
    // while draining.
    if (auto* predicted = std::get_if<PredictOutcome>(&*event)) {
      // Putting the model side back lets the eviction and the release that follow use it; the
      // empty slot marks no predict in flight.
      route.runner.model = std::move(predicted->model);
      route.predict = PredictSlot{};
      co_return;
    }
  }
  TOVREL_WARN(log_target, "grouped predict still in flight at route end; model release skipped");
}

}  // namespace

asio::awaitable<std::expected<RouteOutcome, RuntimeError>> run_route(Runner runner, CancelToken cancel,
                                                                     std::string cancel_reason) {
  // The reason is stored before validation, so every later `cancelled` error can carry it.
  runner.cancel_reason = std::move(cancel_reason);
  // An invalid spec returns before any hook, task or close runs.
  if (auto valid = validate_session_spec(runner.spec); !valid) {
    co_return std::unexpected(RuntimeError::invalid_spec(std::move(valid.error())));
  }
  runner.delivers_history = runner.model && runner.model->history_negotiated();
  // Only a model that negotiated history forces a non-zero prefetch lead back to 0.
  if (runner.delivers_history && runner.prefetch_lead != 0) {
    TOVREL_WARN(log_target,
                "the model negotiated observation history; async prefetch is disabled for this route (prefetch_lead "
                "reset to 0)",
                log::field("prefetch_lead", runner.prefetch_lead));
    runner.prefetch_lead = 0;
  }
  // Both spaces are built once from the spec and shared read-only.
  runner.action_space = std::make_shared<const SpaceSpec>(runner.spec.action_space());
  runner.observation_space = std::make_shared<const SpaceSpec>(runner.spec.observation_space());

  auto executor = co_await asio::this_coro::executor;
  RouteState state(runner.spec);
  // The route's coroutine may resume on any thread of its loop: the span goes with its
  // executor, so every piece of the loop (and of its operation tasks) runs inside it.
  const bool spanned = log::enabled(log_target, log::Level::info);
  // The span is built only when info logging is enabled; otherwise the executor stays as it was
  // and the session is awaited inline.
  if (spanned) {
    auto span = std::make_shared<const log::CarriedSpan>(
        "tovrel.route", std::initializer_list<log::Field>{
                            log::field("session_id", state.session_id()), log::field("env_id", runner.spec.env_id),
                            log::field("num_envs", static_cast<std::uint64_t>(runner.spec.num_envs)),
                            log::field("lanes", runner.spec.subset_step)});
    // Over a plain io_context executor the wrapper fits inside `any_io_executor`; over any
    // other it is held on the heap, and every copy and `prefer` of it allocates.
    if (const auto* context = executor.target<asio::io_context::executor_type>()) {
      executor = SpannedExecutor<asio::io_context::executor_type>(*context, std::move(span));
    } else {
      executor = SpannedExecutor<asio::any_io_executor>(executor, std::move(span));
    }
  }
  auto recorder = std::make_shared<TelemetryRecorder>();
  // One channel carries every event: its sender goes to the cancel watcher, the operation set and
  // the route, and its receiver to the session loop and the drain.
  auto [sender, receiver] = async::make_channel<RouteEvent>();
  async::TaskSet background(executor);
  const Duration period = runner.spec.telemetry_window_period;
  // A zero or negative period starts no window task; the one-millisecond floor keeps the grid
  // division in `telemetry_window` away from a zero period.
  if (period > Duration::zero()) {
    background.spawn(telemetry_window(recorder, runner.hooks, std::max<Duration>(period, std::chrono::milliseconds(1)),
                                      state.session_id(), state.route_identity()));
  }
  background.spawn(watch_cancel(cancel, sender));
  EnvOperationSet env_ops(executor,
                          runner.serial_executor ? async::TaskSet::Executor::serial : async::TaskSet::Executor::concurrent,
                          sender);
  PredictSlot predict;
  RouteContext route{runner, state, *recorder, env_ops, predict, sender, executor, {}};

  // When spanned, the session is spawned onto the wrapped executor, so each of its resumptions
  // runs inside the span.
  auto running = spanned ? asio::co_spawn(executor, run_route_session(route, receiver, cancel), asio::use_awaitable)
                         : run_route_session(route, receiver, cancel);
  auto ended = co_await std::move(running);

  // The end runs in a fixed order: abort the environment tasks, wait for the predict so its model
  // side returns, evict, then stop the window and cancel tasks.
  env_ops.abort_all();
  auto draining = drain_predict(route, receiver);
  co_await std::move(draining);
  auto evicting = evict_model_adapter(route);
  co_await std::move(evicting);
  background.cancel_all();

  // The final summary is reported whether the route succeeded or failed.
  TelemetrySummary telemetry = recorder->final_summary();
  auto reporting = runner.hooks->on_telemetry(TelemetryReport{state.session_id(), state.route_identity(), telemetry});
  if (auto reported = co_await std::move(reporting); !reported) warn_hook_failed("on_telemetry", reported.error());

  // On success the reason is `completed_reason`; on failure it is the error text, and it goes to
  // both the release and the close.
  const std::string reason = ended ? *ended : ended.error().to_string();
  pb::model_v1::ReleaseAdapterRequest release{state.context("release_adapter"), reason};
  auto closing = close_route_env(runner, state, std::move(release), reason);
  co_await std::move(closing);

  // A failed route reports `session_failed` and then returns its own error; a failing hook only
  // warns and never replaces it.
  if (!ended) {
    auto failing = runner.hooks->session_failed(SessionFailed{state.session_id(), state.route_identity(), reason});
    if (auto reported = co_await std::move(failing); !reported) warn_hook_failed("session_failed", reported.error());
    co_return std::unexpected(std::move(ended.error()));
  }
  auto ending = runner.hooks->session_ended(SessionEnded{state.session_id(), state.route_identity(), reason,
                                                         state.steps_recorded(), state.completions_seen()});
  if (auto reported = co_await std::move(ending); !reported) warn_hook_failed("session_ended", reported.error());
  co_return RouteOutcome{state.session_id(),          runner.spec.env_id,       state.take_episode_summaries(),
                         std::move(telemetry),        state.steps_recorded(),   state.completions_seen()};
}

}  // namespace tovrel::runtime
