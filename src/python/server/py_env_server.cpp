#include "python/server/py_env_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "core/env/lanes/lane_env.hpp"
#include "core/env/vector_endpoint.hpp"
#include "grpc/env/server/server.hpp"
#include "grpc/lifecycle/idle_watchdog.hpp"
#include "python/client/env_client_record.hpp"
#include "python/lib/binding.hpp"
#include "python/registration.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/telemetry/process_telemetry.hpp"
#include "runtime/async/forced_unwind.hpp"
#include "runtime/async/with_timeout.hpp"

namespace tovrel::python {

extern ClassCell serve_options_class;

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

// SIGINT and SIGTERM turn into a shutdown while the run lasts; the handlers the process had
// before (Python's own among them) are put back when the guard goes.
class TerminationSignals {
 public:
  TerminationSignals(asio::io_context& context, grpc_layer::ShutdownSignal shutdown) {
    ::sigaction(SIGINT, nullptr, &previous_interrupt_);
    ::sigaction(SIGTERM, nullptr, &previous_terminate_);
    signals_.emplace(context);
    asio::error_code error;
    signals_->add(SIGTERM, error);
    if (error) {
      signals_.reset();  // the run goes on without signal handling
      return;
    }
    signals_->add(SIGINT, error);
    signals_->async_wait([shutdown](const asio::error_code& failure, int number) {
      if (failure) return;
      const auto pid = static_cast<std::int64_t>(::getpid());
      if (number == SIGINT) {
        TOVREL_INFO(log_target, "shutdown requested via SIGINT", log::field("pid", pid));
        shutdown.trigger("sigint");
      } else {
        TOVREL_INFO(log_target, "shutdown requested via SIGTERM; stopping EnvServer", log::field("pid", pid));
        shutdown.trigger("sigterm");
      }
    });
  }

  // Only once the loop has stopped: the signal set belongs to it.
  void restore() {
    if (signals_) {
      asio::error_code ignored;
      signals_->cancel(ignored);
      signals_->clear(ignored);
      signals_.reset();
    }
    ::sigaction(SIGINT, &previous_interrupt_, nullptr);
    ::sigaction(SIGTERM, &previous_terminate_, nullptr);
  }

 private:
  std::optional<asio::signal_set> signals_;
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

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

asio::awaitable<std::expected<void, EnvServeError>> close_unserved_envs(ServedEnvs& envs) {
  if (envs.is_vector()) {
    auto closed = co_await std::get<1>(envs.envs)->close();
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return std::expected<void, EnvServeError>{};
  }
  for (auto& record : std::get<0>(envs.envs)) {
    auto closed = co_await record->lane_close();
    if (!closed) co_return closed;
  }
  co_return std::expected<void, EnvServeError>{};
}

// The closes own the records, so an abandoned close keeps its environments alive.
asio::awaitable<std::optional<std::string>> close_unserved_envs_timed(std::shared_ptr<ServedEnvs> envs,
                                                                      async::Duration timeout, bool& timed_out) {
  auto closing = [](std::shared_ptr<ServedEnvs> envs) -> asio::awaitable<std::expected<void, EnvServeError>> {
    co_return co_await close_unserved_envs(*envs);
  };
  auto closed = co_await async::with_timeout(after_yield(closing(std::move(envs))), timeout);
  if (!closed) {
    timed_out = true;
    co_return timed_out_text(timeout);
  }
  if (!*closed) co_return closed->error().to_string();
  co_return std::nullopt;
}

}  // namespace

std::optional<std::string> serve_prepared_server(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, bool handle_signals) {
  std::optional<TerminationSignals> signals;
  if (handle_signals) signals.emplace(server.loop->context(), shutdown);
  RunResult result;
  try {
    auto future = asio::co_spawn(server.loop->executor(),
                                 run_server(std::move(server.options), std::move(*server.listener),
                                            std::move(server.envs), std::move(address), shutdown),
                                 asio::use_future);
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

std::optional<std::string> close_unserved_server(PreparedServer server) {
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
    auto future = asio::co_spawn(server.loop->executor(), close_unserved_envs_timed(std::move(envs), timeout, timed_out),
                                 asio::use_future);
    outcome = future.get();
  } catch (const std::exception& error) {
    outcome = fmt::format("closing the environments failed: {}", error.what());
  }
  shut_down_loop(std::move(server.loop), timed_out);
  return outcome;
}

namespace {

// ---- The Python classes -------------------------------------------------------------------

struct BackgroundThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<std::optional<std::string>> error;  // written before `finished` is set
  std::shared_ptr<std::atomic<bool>> crashed;
};

struct StateReady {
  PreparedServer server;
};
struct StateStarting {};
struct StateServing {};
struct StateBackground {
  BackgroundThread thread;
};
struct StateStopped {};

using ServerState = std::variant<StateReady, StateStarting, StateServing, StateBackground, StateStopped>;

struct EnvServerCore {
  EnvContract contract;
  std::string address;
  grpc_layer::ShutdownSignal shutdown;
  std::mutex state_mutex;
  ServerState state = StateStopped{};
};

using ServerHolder = std::unique_ptr<EnvServerCore>;

EnvServerCore& core_of(PyObject* self) { return *native_value<ServerHolder>(self); }

// Every server object alive, so that the interpreter's exit can stop them while Python still
// runs. Registered at construction and removed in dealloc, both under the interpreter lock.
struct LiveServers {
  std::mutex mutex;
  std::vector<EnvServerCore*> cores;
};

LiveServers& live_servers() {
  static auto* servers = new LiveServers();  // never destroyed: exit hooks may run late
  return *servers;
}

void forget_live_server(EnvServerCore* core) {
  LiveServers& live = live_servers();
  std::lock_guard lock(live.mutex);
  std::erase(live.cores, core);
}

// Registered with atexit, which runs before interpreter shutdown begins: every server is told
// to shut down, and background runs are waited for (each is bounded by its drain and close
// time-outs), so their closes still reach working Python instead of a finalizing interpreter,
// where CPython would end the threads calling in.
PyObject* shut_down_servers_at_exit(PyObject*, PyObject*) {
  // Sessions of this process's own clients end first: a server of this process would
  // otherwise wait its whole drain time for them, then cut them off with an error.
  end_client_sessions_for_exit();
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
  {
    LiveServers& live = live_servers();
    std::lock_guard lock(live.mutex);
    for (EnvServerCore* core : live.cores) {
      core->shutdown.trigger("interpreter exit");
      std::lock_guard state_lock(core->state_mutex);
      if (auto* background = std::get_if<StateBackground>(&core->state)) running.push_back(background->thread.finished);
    }
  }
  ReleasedLock released;
  for (const auto& finished : running) {
    while (!finished->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Py_NewRef(Py_None);
}

PyMethodDef exit_hook_method = {"_shut_down_env_servers", shut_down_servers_at_exit, METH_NOARGS, nullptr};

int register_exit_hook() {
  static bool registered = false;  // once per process, however often the module is loaded
  if (registered) return 0;
  PyRef hook = PyRef::steal(PyCFunction_New(&exit_hook_method, nullptr));
  if (!hook) return -1;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return -1;
  registered = true;
  return 0;
}

// Waits for the background thread and turns its end into the method's outcome.
PyObject* join_server_thread(BackgroundThread thread) {
  {
    ReleasedLock released;
    if (thread.thread.joinable()) thread.thread.join();
  }
  if (thread.crashed && thread.crashed->load()) return raise(PyExc_RuntimeError, "background server thread panicked");
  if (thread.error && *thread.error) return raise(PyExc_RuntimeError, **thread.error);
  Py_RETURN_NONE;
}

// Moves the prepared server out for a run, or raises the refusal of the current state.
std::optional<PreparedServer> take_for_run(EnvServerCore& core, const char* method, ServerState next) {
  std::lock_guard lock(core.state_mutex);
  if (auto* ready = std::get_if<StateReady>(&core.state)) {
    PreparedServer server = std::move(ready->server);
    core.state = std::move(next);
    return server;
  }
  const char* text = std::holds_alternative<StateStarting>(core.state)  ? "%s() called while server is starting in the background"
                     : std::holds_alternative<StateServing>(core.state) ? "%s() called while server is already running"
                     : std::holds_alternative<StateBackground>(core.state)
                         ? "%s() called while server is already running in the background"
                         : "%s() called after the server has been stopped";
  PyErr_Format(PyExc_RuntimeError, text, method);
  return std::nullopt;
}

std::optional<BackgroundThread> spawn_background(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, std::string& failure) {
  BackgroundThread handle;
  handle.finished = std::make_shared<std::atomic<bool>>(false);
  handle.error = std::make_shared<std::optional<std::string>>();
  handle.crashed = std::make_shared<std::atomic<bool>>(false);
  auto prepared = std::make_shared<PreparedServer>(std::move(server));
  try {
    handle.thread = std::thread([prepared, address = std::move(address), shutdown, finished = handle.finished,
                                 error = handle.error, crashed = handle.crashed]() mutable {
      async::set_current_thread_name("tovrel-env-server");
      try {
        *error = serve_prepared_server(std::move(*prepared), std::move(address), shutdown, false);
      } catch (...) {
        async::rethrow_if_forced_unwind();
        crashed->store(true);
      }
      prepared.reset();
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& error) {
    failure = error.what();
    return std::nullopt;
  }
  return handle;
}

// ---- construction ----

struct BuildArguments {
  PyObject* env = nullptr;
  std::optional<std::string> address;
  ServeOptions options;
  bool native_values = false;
};

bool parse_constructor(const char* name, PyObject* args, PyObject* kwargs, BuildArguments& out) {
  const Signature<4> signature{name, {{{"env"}, {"address", Default}, {"options", OptionalKeyword},
                                       {"native_values", OptionalKeyword}}}};
  std::array<PyObject*, 4> values{};
  if (!parse_tuple_arguments(signature, args, kwargs, values)) return false;
  out.env = values[0];
  if (!convert_argument(values[1], "address", out.address)) return false;
  if (values[2] != nullptr && values[2] != Py_None) {
    const ServeOptions* options = downcast_serve_options(values[2]);
    if (options == nullptr) {
      note_argument("options");
      return false;
    }
    out.options = *options;
  }
  return convert_argument(values[3], "native_values", out.native_values);
}

std::string tcp_address_text(const grpc_layer::ListenAddress& bound) {
  const auto& tcp = std::get<grpc_layer::TcpListenAddress>(bound.kind);
  if (tcp.host.find(':') != std::string::npos && !tcp.host.starts_with('[')) {
    return fmt::format("tcp://[{}]:{}", tcp.host, tcp.port);
  }
  return fmt::format("tcp://{}:{}", tcp.host, tcp.port);
}

// The shared second half of both constructors: loop, address, socket, state.
PyObject* build_env_server(PyTypeObject* type, ServedEnvs envs, const BuildArguments& arguments,
                           std::uint64_t num_envs) {
  telemetry::init_process_telemetry("env_server");
  auto core = std::make_unique<EnvServerCore>();
  const PyEnvironment& first =
      envs.is_vector() ? *std::get<1>(envs.envs) : *std::get<0>(envs.envs).front();
  core->contract = first.contract();
  core->contract.num_envs =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(num_envs, std::numeric_limits<std::uint32_t>::max()));

  std::unique_ptr<async::EventLoop> loop;
  try {
    const std::size_t threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    loop = std::make_unique<async::EventLoop>(async::EventLoop::Options{"tovrel-env-loop", threads});
  } catch (const std::exception& error) {
    return raise(PyExc_RuntimeError, fmt::format("failed to create the server's event loop: {}", error.what()));
  }
  grpc_layer::ListenAddress address = grpc_layer::ListenAddress::tcp("127.0.0.1", 0);
  if (arguments.address) {
    auto parsed = parse_listen_address(*arguments.address);
    if (!parsed) return raise(PyExc_ValueError, "invalid address: " + parsed.error().message);
    address = std::move(*parsed);
  }
  std::optional<grpc_layer::BoundListener> listener;
  std::string bind_error;
  {
    ReleasedLock released;  // a host name may go through the system resolver
    auto bound = grpc_layer::bind_listener(address);
    if (bound) {
      listener.emplace(std::move(*bound));
    } else {
      bind_error = std::move(bound.error().message);
    }
  }
  if (!listener) {
    if (const auto* unix_address = std::get_if<grpc_layer::UnixListenAddress>(&address.kind)) {
      return raise(PyExc_ConnectionError,
                   fmt::format("failed to bind unix socket '{}': {}", unix_address->path, bind_error));
    }
    return raise(PyExc_ConnectionError, "failed to bind tcp listener: " + bind_error);
  }
  if (const auto* unix_address = std::get_if<grpc_layer::UnixListenAddress>(&address.kind)) {
    core->address = "unix://" + unix_address->path;
  } else {
    auto bound = listener->bound_address();
    if (!bound) return raise(PyExc_RuntimeError, "failed to read bound tcp address: " + bound.error().message);
    core->address = tcp_address_text(*bound);
  }
  core->state = StateReady{PreparedServer{std::move(loop), arguments.options, std::move(listener), std::move(envs)}};
  EnvServerCore* registered = core.get();
  {
    LiveServers& live = live_servers();
    std::lock_guard lock(live.mutex);
    live.cores.push_back(registered);
  }
  PyObject* object = allocate_native(type, ServerHolder(std::move(core)));
  if (object == nullptr) forget_live_server(registered);
  return object;
}

PyObject* py_env_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BuildArguments arguments;
    if (!parse_constructor("PyEnvServer", args, kwargs, arguments)) return nullptr;
    std::vector<PyRef> items;
    if (PyList_Check(arguments.env)) {
      for (Py_ssize_t index = 0; index < PyList_GET_SIZE(arguments.env); ++index) {
        items.push_back(PyRef::borrow(PyList_GET_ITEM(arguments.env, index)));
      }
      if (items.empty()) return raise(PyExc_ValueError, "EnvServer needs at least one environment");
    } else {
      items.push_back(PyRef::borrow(arguments.env));
    }
    std::vector<std::unique_ptr<PyEnvironment>> lanes;
    for (std::size_t lane = 0; lane < items.size(); ++lane) {
      auto record = PyEnvironment::create(items[lane].get(), arguments.native_values);
      if (!record) return nullptr;
      if (record->lane_count() != 1 || record->is_vector()) {
        return raise(PyExc_TypeError,
                     "EnvServer serves scalar environments (one per lane). Use VectorEnvServer for a natively "
                     "vectorized environment.");
      }
      if (lane > 0 && !core::contracts_match(lanes.front()->contract(), record->contract())) {
        return raise(PyExc_ValueError,
                     fmt::format("lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): every "
                                 "lane of one EnvServer must be the same make()",
                                 lane));
      }
      lanes.push_back(std::move(record));
    }
    const std::uint64_t count = lanes.size();
    return build_env_server(type, ServedEnvs{std::move(lanes)}, arguments, count);
  });
}

PyObject* py_vector_env_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BuildArguments arguments;
    if (!parse_constructor("PyVectorEnvServer", args, kwargs, arguments)) return nullptr;
    auto record = PyEnvironment::create(arguments.env, arguments.native_values);
    if (!record) return nullptr;
    if (record->lane_count() == 1 && !record->is_vector()) {
      return raise(PyExc_TypeError,
                   "VectorEnvServer requires a vectorized environment. Use EnvServer for one environment.");
    }
    if (record->lane_count() < 2) return raise(PyExc_ValueError, "VectorEnvServer requires num_envs >= 2");
    const std::uint64_t count = record->lane_count();
    return build_env_server(type, ServedEnvs{std::move(record)}, arguments, count);
  });
}

// ---- run methods ----

PyObject* server_serve(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    EnvServerCore& core = core_of(self);
    auto prepared = take_for_run(core, "serve", StateServing{});
    if (!prepared) return nullptr;
    std::optional<std::string> error;
    {
      ReleasedLock released;
      error = serve_prepared_server(std::move(*prepared), core.address, core.shutdown, true);
    }
    {
      std::lock_guard lock(core.state_mutex);
      core.state = StateStopped{};
    }
    if (error) return raise(PyExc_RuntimeError, *error);
    Py_RETURN_NONE;
  });
}

PyObject* server_start(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    EnvServerCore& core = core_of(self);
    auto prepared = take_for_run(core, "start", StateStarting{});
    if (!prepared) return nullptr;
    std::string failure;
    auto thread = spawn_background(std::move(*prepared), core.address, core.shutdown, failure);
    if (!thread) {
      std::lock_guard lock(core.state_mutex);
      core.state = StateStopped{};  // a later wait() returns at once instead of polling forever
      return raise(PyExc_RuntimeError, "failed to spawn server thread: " + failure);
    }
    {
      std::unique_lock lock(core.state_mutex);
      if (std::holds_alternative<StateStarting>(core.state)) {
        core.state = StateBackground{std::move(*thread)};
        Py_RETURN_NONE;
      }
    }
    return join_server_thread(std::move(*thread));
  });
}

PyObject* server_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> signature{"wait", {{{"timeout", Default}}}};
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    std::optional<double> timeout_seconds;
    if (!convert_argument(values[0], "timeout", timeout_seconds)) return nullptr;
    std::optional<std::chrono::nanoseconds> timeout;
    if (timeout_seconds) {
      const double nanoseconds = std::nearbyint(*timeout_seconds * 1e9);
      if (!(*timeout_seconds >= 0.0) || !std::isfinite(*timeout_seconds) || *timeout_seconds >= 18446744073709551616.0 ||
          nanoseconds >= 9.2e18) {
        return raise(PyExc_ValueError, "timeout must be a non-negative finite float or None");
      }
      timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }
    EnvServerCore& core = core_of(self);
    std::optional<BackgroundThread> finished_thread;
    enum class Outcome { Stopped, Joined, TimedOut, NotStarted, Foreground };
    // The state decides the outcome; nothing while a background run goes on.
    auto settled = [&]() -> std::optional<Outcome> {
      std::lock_guard lock(core.state_mutex);
      if (std::holds_alternative<StateReady>(core.state)) return Outcome::NotStarted;
      if (std::holds_alternative<StateServing>(core.state)) return Outcome::Foreground;
      if (std::holds_alternative<StateStopped>(core.state)) return Outcome::Stopped;
      if (auto* background = std::get_if<StateBackground>(&core.state);
          background != nullptr && background->thread.finished->load(std::memory_order_acquire)) {
        finished_thread = std::move(background->thread);
        core.state = StateStopped{};
        return Outcome::Joined;
      }
      return std::nullopt;
    };
    const auto start = std::chrono::steady_clock::now();
    std::optional<Outcome> outcome;
    while (!outcome) {
      {
        // Polls with the interpreter lock released, and comes back for a signal check at
        // least every 100 ms so that Ctrl-C interrupts the wait.
        ReleasedLock released;
        const auto check_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!(outcome = settled())) {
          auto pause = std::chrono::nanoseconds(std::chrono::milliseconds(10));
          const auto now = std::chrono::steady_clock::now();
          if (timeout) {
            const auto elapsed = now - start;
            if (elapsed >= *timeout) {
              outcome = Outcome::TimedOut;
              break;
            }
            pause = std::min(pause, std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout - elapsed));
          }
          if (now >= check_due) break;
          std::this_thread::sleep_for(pause);
        }
      }
      if (!outcome && PyErr_CheckSignals() < 0) return nullptr;
    }
    switch (*outcome) {
      case Outcome::NotStarted:
        return raise(PyExc_RuntimeError, "wait() called before start()");
      case Outcome::Foreground:
        return raise(PyExc_RuntimeError, "wait() called while serve() is already running in the foreground");
      case Outcome::Stopped:
        Py_RETURN_TRUE;
      case Outcome::TimedOut:
        Py_RETURN_FALSE;
      case Outcome::Joined: {
        PyRef joined = PyRef::steal(join_server_thread(std::move(*finished_thread)));
        if (!joined) return nullptr;
        Py_RETURN_TRUE;
      }
    }
    Py_RETURN_NONE;
  });
}

PyObject* server_shutdown(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    EnvServerCore& core = core_of(self);
    core.shutdown.trigger("local shutdown");
    ServerState old;
    {
      std::lock_guard lock(core.state_mutex);
      old = std::exchange(core.state, StateStopped{});
    }
    if (auto* ready = std::get_if<StateReady>(&old)) {
      std::optional<std::string> error;
      {
        ReleasedLock released;
        error = close_unserved_server(std::move(ready->server));
      }
      if (error) return raise(PyExc_RuntimeError, *error);
      Py_RETURN_NONE;
    }
    if (auto* background = std::get_if<StateBackground>(&old)) return join_server_thread(std::move(background->thread));
    Py_RETURN_NONE;
  });
}

PyObject* server_address(PyObject* self, PyObject*) {
  const std::string& address = core_of(self).address;
  return PyUnicode_FromStringAndSize(address.data(), static_cast<Py_ssize_t>(address.size()));
}

PyObject* server_env_contract(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return wrap_env_contract(core_of(self).contract); });
}

void server_dealloc(PyObject* self) {
  ServerHolder& holder = native_value<ServerHolder>(self);
  if (holder) {
    EnvServerCore& core = *holder;
    forget_live_server(&core);
    core.shutdown.trigger("drop");
    ServerState old;
    {
      std::lock_guard lock(core.state_mutex);
      old = std::exchange(core.state, StateStopped{});
    }
    if (auto* ready = std::get_if<StateReady>(&old)) {
      if (PyGILState_Check()) {
        ReleasedLock released;
        (void)close_unserved_server(std::move(ready->server));
      } else {
        (void)close_unserved_server(std::move(ready->server));
      }
    } else if (auto* background = std::get_if<StateBackground>(&old)) {
      if (background->thread.thread.joinable()) background->thread.thread.detach();
    }
  }
  dealloc_native<ServerHolder>(self);
}

// ---- class tables ----

PyMethodDef env_server_methods[] = {
    {"address", server_address, METH_NOARGS, "address($self)\n--\n\nGet the server address."},
    {"serve", server_serve, METH_NOARGS,
     "serve($self)\n--\n\nStart serving (blocking).\nReleases the GIL while running so other Python threads can "
     "execute."},
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\nStart serving on a background thread."},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(server_wait)), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, timeout=None)\n--\n\nWait for a background server to stop."},
    {"shutdown", server_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nShutdown the server."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef env_server_getset[] = {
    {"env_contract", server_env_contract, nullptr,
     const_cast<char*>("Get the environment contract served by this endpoint."), nullptr},
    {"spec", server_env_contract, nullptr, const_cast<char*>("Alias for env_contract."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot env_server_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_doc, const_cast<char*>("PyEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\nPython "
                                  "wrapper for the Tovrel EnvService server.")},
    {Py_tp_new, reinterpret_cast<void*>(py_env_server_new)},
    {Py_tp_methods, env_server_methods},
    {Py_tp_getset, env_server_getset},
    {0, nullptr}};

PyMethodDef vector_env_server_methods[] = {
    {"serve", server_serve, METH_NOARGS, "serve($self)\n--\n\n"},
    {"start", server_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(server_wait)), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, timeout=None)\n--\n\n"},
    {"shutdown", server_shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"address", server_address, METH_NOARGS, "address($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef vector_env_server_getset[] = {{"env_contract", server_env_contract, nullptr, nullptr, nullptr},
                                          {"spec", server_env_contract, nullptr, nullptr, nullptr},
                                          {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot vector_env_server_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_doc,
     const_cast<char*>("PyVectorEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(py_vector_env_server_new)},
    {Py_tp_methods, vector_env_server_methods},
    {Py_tp_getset, vector_env_server_getset},
    {0, nullptr}};

PyType_Spec env_server_spec =
    native_class_spec<ServerHolder>("tovrel._tovrel.PyEnvServer", env_server_slots, Constructible::Yes);
PyType_Spec vector_env_server_spec =
    native_class_spec<ServerHolder>("tovrel._tovrel.PyVectorEnvServer", vector_env_server_slots, Constructible::Yes);

ClassCell env_server_class(&env_server_spec);
ClassCell vector_env_server_class(&vector_env_server_spec);

}  // namespace

int register_env_server_classes(PyObject* module) {
  if (register_exit_hook() != 0) return -1;
  if (add_class(module, serve_options_class) != 0) return -1;
  if (add_class(module, env_server_class) != 0) return -1;
  return add_class(module, vector_env_server_class);
}

}  // namespace tovrel::python
