#include "python/server/prepared_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "core/env/lanes/lanes.hpp"
#include "core/env/endpoints.hpp"
#include "grpc/env/server/server.hpp"
#include "grpc/lifecycle/idle_watchdog.hpp"
#include "python/server/termination_signals.hpp"
#include "runtime/async/with_timeout.hpp"

namespace tovrel::python {

namespace {

constexpr std::string_view log_target = "_tovrel::server::py_env_server";
constexpr auto default_drain_timeout = std::chrono::seconds(5);
constexpr auto default_close_timeout = std::chrono::seconds(5);

std::string timed_out_text(async::Duration timeout) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return fmt::format("close timed out after {}ms", milliseconds);
}

std::optional<std::string> close_failure_text(const grpc_layer::EnvFailure& failure) { return failure.to_string(); }

// A close that `with_timeout` may abandon. co_spawn starts a task inline when the spawner
// already runs on its executor, so a close that blocks in Python would run to its end before
// `with_timeout` arms its timer. Yielding first lets the timer start; the close then resumes
// on another thread of the loop. Abandoned, it runs on to its end, holding the loop open and
// keeping `closed` (what it closes) alive until then.
template <typename T>
asio::awaitable<T> abandonable_close(std::shared_ptr<const void> closed, asio::awaitable<T> operation) {
  const auto hold = async::EventLoop::hold_current_open();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await std::move(operation);
}

struct RunResult {
  std::optional<std::string> error;
  // A second signal came before the close began, so the environments were not closed.
  bool close_given_up = false;
};

constexpr std::string_view given_up_text =
    "environment server stopped without closing the environments: a second termination signal gave up the drain and "
    "the close";

// Holds its loop open: a run given up by a second signal goes on to its end on that loop,
// without starting the close (`stops` null: no signals handled).
asio::awaitable<RunResult> run_server(ServeOptions options, grpc_layer::BoundListener listener, ServedEnvs envs,
                                      std::string address, grpc_layer::ShutdownSignal shutdown,
                                      std::shared_ptr<const StopRequests> stops) {
  const auto hold = async::EventLoop::hold_current_open();
  TOVREL_INFO(log_target, fmt::format("EnvService serving on {}", address));
  std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint;
  if (envs.is_vector()) {
    endpoint = std::make_shared<core::VectorEndpoint>(std::move(std::get<1>(envs.envs)));
  } else {
    std::vector<std::unique_ptr<core::ScalarEnv>> lanes;
    for (auto& record : std::get<0>(envs.envs)) lanes.push_back(std::move(record));
    auto created = core::LaneEnv::create(std::move(lanes));
    if (!created) co_return RunResult{created.error().to_string()};
    endpoint = std::move(*created);
  }
  auto executor = co_await asio::this_coro::executor;
  auto activity = grpc_layer::spawn_idle_watchdog(executor, options.idle_timeout, shutdown);
  const async::Duration drain_timeout = options.drain_timeout.value_or(default_drain_timeout);
  const async::Duration close_timeout = options.close_timeout.value_or(default_close_timeout);
  const char* allow_variable = std::getenv("TOVREL_ALLOW_REMOTE_SHUTDOWN");
  options = merge_remote_shutdown_flag(std::move(options),
                                       allow_variable ? std::optional<std::string_view>(allow_variable) : std::nullopt);
  if (options.token && options.token->empty()) options.token.reset();

  grpc_layer::EnvServerOptions server_options;
  server_options.token = grpc_layer::AccessToken(options.token.value_or(std::string()));
  server_options.allow_remote_shutdown = options.allow_remote_shutdown;
  server_options.shutdown = shutdown;
  server_options.activity = std::move(activity);
  auto server = std::make_shared<grpc_layer::EnvServer>(endpoint, std::move(server_options));

  RunResult result;
  // The socket file goes with the listener as the server stops accepting, and only then: a
  // supervisor may bind a new server on the path from that moment on, so nothing of this run
  // may touch the path after it.
  auto served = co_await grpc_layer::serve_env_server(std::move(listener), std::move(server), drain_timeout);
  std::optional<std::string> server_error;
  if (!served) server_error = served.error().to_string();

  if (stops && stops->given_up()) {  // nobody may wait for it any more
    result.close_given_up = true;
    co_return result;
  }
  std::optional<std::string> close_error;
  auto closed = co_await async::with_timeout(abandonable_close(endpoint, endpoint->close()), close_timeout);
  if (!closed) {
    close_error = timed_out_text(close_timeout);
  } else if (!*closed) {
    close_error = close_failure_text(closed->error());
  }
  if (server_error && close_error) {
    result.error = fmt::format("environment server failed: {}; close hook failed: {}", *server_error, *close_error);
  } else if (server_error) {
    result.error = std::move(server_error);
  } else {
    result.error = std::move(close_error);
  }
  co_return result;
}

// The close bodies run right here, as the records' own close operations would run them.
asio::awaitable<std::expected<void, EnvServeError>> close_unserved_envs(ServedEnvs& envs, bool log_tracebacks) {
  if (envs.is_vector()) co_return std::get<1>(envs.envs)->close_now(false, log_tracebacks);
  for (auto& record : std::get<0>(envs.envs)) {
    auto closed = record->close_now(true, log_tracebacks);
    if (!closed) co_return closed;
  }
  co_return std::expected<void, EnvServeError>{};
}

asio::awaitable<std::optional<std::string>> close_unserved_envs_timed(std::shared_ptr<ServedEnvs> envs,
                                                                      async::Duration timeout, bool log_tracebacks) {
  auto closing = abandonable_close(envs, close_unserved_envs(*envs, log_tracebacks));
  auto closed = co_await async::with_timeout(std::move(closing), timeout);
  if (!closed) co_return timed_out_text(timeout);
  if (!*closed) co_return closed->error().to_string();
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> serve_prepared_server(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, bool handle_signals,
                                                 bool* given_up_by_interrupt) {
  std::shared_ptr<StopRequests> stops;
  std::optional<TerminationSignals> signals;
  if (handle_signals) {
    stops = std::make_shared<StopRequests>([shutdown](std::string_view reason) { shutdown.trigger(reason); },
                                           std::function<void()>());
    signals.emplace(server.loop->context(), stops);
  }
  auto give_up = [&] {
    signals->restore();
    async::EventLoop::retire(std::move(server.loop));
    if (given_up_by_interrupt != nullptr) *given_up_by_interrupt = stops->interrupted();
    return std::string(given_up_text);
  };
  RunResult result;
  try {
    auto future = asio::co_spawn(server.loop->executor(),
                                 run_server(std::move(server.options), std::move(*server.listener),
                                            std::move(server.envs), std::move(address), shutdown, stops),
                                 asio::use_future);
    // A second termination signal gives up the drain and the close: the run is left to the
    // loop, which runs it on (the close is not started any more) without the caller waiting.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stops && stops->given_up()) return give_up();
    }
    result = future.get();
    // The second signal came while the drain still ran, and the run ended before this wait
    // looked again: the close was given up all the same.
    if (result.close_given_up) return give_up();
  } catch (const std::exception& error) {
    result.error = fmt::format("environment server failed: {}", error.what());
  }
  if (signals) signals->restore();
  // Whatever the run gave up on (a serve whose drain ran out, a close past its time-out) runs
  // on to its end on the loop; the caller does not wait for it.
  async::EventLoop::retire(std::move(server.loop));
  return result.error;
}

std::optional<std::string> close_unserved_server(PreparedServer server, bool log_tracebacks) {
  if (server.listener) {
    server.listener->close();
    server.listener.reset();
  }
  const async::Duration timeout = server.options.close_timeout.value_or(default_close_timeout);
  auto envs = std::make_shared<ServedEnvs>(std::move(server.envs));
  std::optional<std::string> outcome;
  try {
    auto future = asio::co_spawn(server.loop->executor(), close_unserved_envs_timed(std::move(envs), timeout, log_tracebacks),
                                 asio::use_future);
    outcome = future.get();
  } catch (const std::exception& error) {
    outcome = fmt::format("closing the environments failed: {}", error.what());
  }
  async::EventLoop::retire(std::move(server.loop));
  return outcome;
}

}  // namespace tovrel::python
