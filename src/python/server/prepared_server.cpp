#include "python/server/prepared_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <unistd.h>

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

// Stops and joins a loop. A loop whose threads may still be inside an abandoned Python call
// is handed to a detached thread instead, so the caller never waits for user code that
// outlived its time-out.
void shut_down_loop(std::unique_ptr<async::EventLoop> loop, bool may_be_busy) {
  if (!loop) return;
  // An abandoned close or run answers into this loop's context when it ends.
  if (may_be_busy) loop->keep_context_after_destruction();
  if (!may_be_busy) {
    loop->stop();
    loop->join();
    return;
  }
  try {
    std::thread([loop = std::move(loop)]() mutable {
      async::set_current_thread_name("tovrel-env-reap");
      loop->stop();
      loop->join();
      loop.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: waiting here is the only safe alternative to leaking a running loop.
  }
}

std::optional<std::string> close_failure_text(const grpc_layer::EnvFailure& failure) { return failure.to_string(); }

// co_spawn starts a task inline when the spawner already runs on its executor, so a close
// that blocks in Python would run to its end before `with_timeout` arms its timer. Yielding
// first lets the timer start; the close then resumes on another thread of the loop.
template <typename T>
asio::awaitable<T> after_yield(asio::awaitable<T> operation) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await std::move(operation);
}

struct RunResult {
  std::optional<std::string> error;
  bool close_timed_out = false;
};

asio::awaitable<RunResult> run_server(ServeOptions options, grpc_layer::BoundListener listener, ServedEnvs envs,
                                      std::string address, grpc_layer::ShutdownSignal shutdown) {
  TOVREL_INFO(log_target, fmt::format("EnvService serving on {}", address));
  std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint;
  if (envs.is_vector()) {
    endpoint = std::make_shared<core::VectorEndpoint>(std::move(std::get<1>(envs.envs)));
  } else {
    std::vector<std::unique_ptr<core::ScalarEnv>> lanes;
    for (auto& record : std::get<0>(envs.envs)) lanes.push_back(std::move(record));
    auto created = core::LaneEnv::create(std::move(lanes));
    if (!created) co_return RunResult{created.error().to_string(), false};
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
  const std::optional<std::string> socket_path = listener.socket_path();

  RunResult result;
  auto served = co_await grpc_layer::serve_env_server(std::move(listener), std::move(server), drain_timeout);
  if (socket_path) ::unlink(socket_path->c_str());
  std::optional<std::string> server_error;
  if (!served) server_error = served.error().to_string();

  std::optional<std::string> close_error;
  auto closed = co_await async::with_timeout(after_yield(endpoint->close()), close_timeout);
  if (!closed) {
    close_error = timed_out_text(close_timeout);
    result.close_timed_out = true;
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

// The closes own the records, so an abandoned close keeps its environments alive.
asio::awaitable<std::optional<std::string>> close_unserved_envs_timed(std::shared_ptr<ServedEnvs> envs,
                                                                      async::Duration timeout, bool log_tracebacks,
                                                                      bool& timed_out) {
  auto closing = [](std::shared_ptr<ServedEnvs> envs,
                    bool log_tracebacks) -> asio::awaitable<std::expected<void, EnvServeError>> {
    co_return co_await close_unserved_envs(*envs, log_tracebacks);
  };
  auto closed = co_await async::with_timeout(after_yield(closing(std::move(envs), log_tracebacks)), timeout);
  if (!closed) {
    timed_out = true;
    co_return timed_out_text(timeout);
  }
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
  RunResult result;
  try {
    auto future = asio::co_spawn(server.loop->executor(),
                                 run_server(std::move(server.options), std::move(*server.listener),
                                            std::move(server.envs), std::move(address), shutdown),
                                 asio::use_future);
    // A second termination signal gives up the drain and the close: the run is left to the
    // loop, which is shut down without waiting for it.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stops && stops->given_up()) {
        signals->restore();
        shut_down_loop(std::move(server.loop), true);
        if (given_up_by_interrupt != nullptr) *given_up_by_interrupt = stops->interrupted();
        return std::string(
            "environment server stopped without closing the environments: a second termination signal gave up the "
            "drain and the close");
      }
    }
    result = future.get();
  } catch (const std::exception& error) {
    result.error = fmt::format("environment server failed: {}", error.what());
  }
  if (!result.close_timed_out) {
    server.loop->stop();
    server.loop->join();
  }
  if (signals) signals->restore();
  shut_down_loop(std::move(server.loop), result.close_timed_out);
  return result.error;
}

std::optional<std::string> close_unserved_server(PreparedServer server, bool log_tracebacks) {
  if (server.listener) {
    const std::optional<std::string> socket_path = server.listener->socket_path();
    server.listener->close();
    server.listener.reset();
    if (socket_path) ::unlink(socket_path->c_str());
  }
  const async::Duration timeout = server.options.close_timeout.value_or(default_close_timeout);
  auto envs = std::make_shared<ServedEnvs>(std::move(server.envs));
  bool timed_out = false;
  std::optional<std::string> outcome;
  try {
    auto future = asio::co_spawn(server.loop->executor(), close_unserved_envs_timed(std::move(envs), timeout, log_tracebacks, timed_out),
                                 asio::use_future);
    outcome = future.get();
  } catch (const std::exception& error) {
    outcome = fmt::format("closing the environments failed: {}", error.what());
  }
  shut_down_loop(std::move(server.loop), timed_out);
  return outcome;
}

}  // namespace tovrel::python
