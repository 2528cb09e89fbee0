// Route shutdown: the model route is released and, when the session spec asks for it, the environment
// closed, both at once and each bounded by the shutdown time-out. Nothing here changes the
// route's result; every failure is a warning.
#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/async/with_timeout.hpp"
#include "runtime/driver/route_context.hpp"

namespace tovrel::runtime::detail {
namespace {

// Success, timed out, or failed with its text.
struct CloseOutcome {
  // Both fields left at their defaults mean success; the code below never sets both.
  bool timed_out = false;
  std::optional<std::string> failure;
};

// The close call is wrapped in its own coroutine, so it can be raced against a deadline and
// spawned as a task.
asio::awaitable<std::expected<void, std::string>> call_close_route(std::shared_ptr<ModelSide> model,
                                                                   pb::model_v1::ReleaseAdapterRequest request) {
  auto closing = model->close_route(std::move(request));
  co_return co_await std::move(closing);
}

asio::awaitable<CloseOutcome> bounded_close(asio::awaitable<std::expected<void, std::string>> close,
                                            std::optional<async::Deadline> deadline) {
  auto racing = async::with_deadline(std::move(close), deadline);
  // The outer result is the wait, which may time out or fail, and the inner result is the close's
  // own failure text.
  auto finished = co_await std::move(racing);
  if (!finished) {
    // Only a time-out sets `timed_out`; every other wait error becomes failure text.
    if (finished.error() == async::WaitError::Kind::timed_out) co_return CloseOutcome{true, std::nullopt};
    co_return CloseOutcome{false, finished.error().to_string()};
  }
  if (!*finished) co_return CloseOutcome{false, std::move(finished->error())};
  co_return CloseOutcome{};
}

asio::awaitable<CloseOutcome> close_model_route(std::shared_ptr<ModelSide> model,
                                                pb::model_v1::ReleaseAdapterRequest release, Duration timeout) {
  // With no model side, the outcome is reported as success and nothing is logged.
  if (!model) co_return CloseOutcome{};
  // The deadline starts when the close first runs.
  auto closing = bounded_close(call_close_route(std::move(model), std::move(release)), deadline_for(timeout));
  co_return co_await std::move(closing);
}

std::uint64_t whole_ms(Duration timeout) {
  // The count is clamped at zero, divided by 1'000'000 and truncated, so a count of 2'500'999
  // gives 2.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0) / 1'000'000);
}

}  // namespace

asio::awaitable<void> close_route_env(Runner& runner, const RouteState& state,
                                      pb::model_v1::ReleaseAdapterRequest release, std::string reason) {
  const Duration timeout = runner.spec.shutdown_timeout;
  // An `asio::awaitable` does not start until it is awaited or spawned, so building this coroutine
  // runs nothing yet.
  auto model_close = close_model_route(runner.model, std::move(release), timeout);
  CloseOutcome env_outcome;
  CloseOutcome model_outcome;
  // `env_outcome` stays at its default success here, so no environment warning can follow.
  if (!runner.spec.close_env) {
    TOVREL_DEBUG(log_target, "skipping environment close for adapter; endpoint remains owned by the run",
                 log::field("env_id", state.env_id()), log::field("reason", reason));
    model_outcome = co_await std::move(model_close);
  } else {
    auto executor = co_await asio::this_coro::executor;
    // The environment close gets its own deadline, bounded by the same time-out.
    auto env_close = bounded_close(runner.env.env_close(timeout), deadline_for(timeout));
    // Both closes run at once, so the whole shutdown takes about one time-out, not two.
    auto env_done = async::spawn_with_reply(executor, std::move(env_close));
    auto model_done = async::spawn_with_reply(executor, std::move(model_close));
    // Both tasks are already running, so awaiting the environment first does not make the model
    // close wait its turn.
    auto env_receiving = env_done.receive();
    auto env_result = co_await std::move(env_receiving);
    auto model_receiving = model_done.receive();
    auto model_result = co_await std::move(model_receiving);
    auto outcome_of = [](auto& received) {
      if (!received) return CloseOutcome{false, received.error().to_string()};
      // The reply's second alternative is reported as the fixed text "close task failed", not the
      // task's own error.
      if (received->index() == 1) return CloseOutcome{false, std::string("close task failed")};
      return std::move(std::get<0>(*received));
    };
    env_outcome = outcome_of(env_result);
    model_outcome = outcome_of(model_result);
  }
  // Time-outs and failures are logged apart, and neither changes the route's result.
  if (env_outcome.timed_out) {
    TOVREL_WARN(log_target, "environment close timed out during route shutdown; abandoning close",
                log::field("timeout_ms", whole_ms(timeout)));
  } else if (env_outcome.failure) {
    TOVREL_WARN(log_target, "environment close failed during route shutdown",
                log::field("error", log::escape_for_log(*env_outcome.failure)));
  }
  if (model_outcome.timed_out) {
    TOVREL_WARN(log_target, "model route close timed out during route shutdown; relying on owner shutdown",
                log::field("timeout_ms", whole_ms(timeout)), log::field("reason", reason));
  } else if (model_outcome.failure) {
    TOVREL_WARN(log_target, "model route close failed during route shutdown; relying on owner shutdown",
                log::field("error", log::escape_for_log(*model_outcome.failure)), log::field("reason", reason));
  }
}

}  // namespace tovrel::runtime::detail
