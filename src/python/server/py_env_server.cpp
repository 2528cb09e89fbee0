/*
 * Turns the two Python server classes into one native run each. A constructor validates the user's
 * environments into PyEnvironment records. build_env_server then creates the event loop, binds the
 * socket, records the address and contract, and parks everything in StateReady. From there at most
 * one run happens: serve() runs it in the calling thread, start() hands it to a background thread,
 * and shutdown() or deallocation before either closes it unserved. Each transition replaces the
 * state under state_mutex, while serving, joining and closing happen after the lock is dropped, so
 * wait() and shutdown() on other threads see a consistent state.
 */
#include "python/server/py_env_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/env/lanes/lanes.hpp"
#include "python/lib/binding.hpp"
#include "python/registration.hpp"
#include "python/server/live_servers.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/telemetry/process_telemetry.hpp"

namespace tovrel::python {

// The ServeOptions class, which register_env_server_classes adds to the module before the two
// server classes.
extern ClassCell serve_options_class;

namespace {

using ServerHolder = std::unique_ptr<EnvServerCore>;

// Dereferences the holder without a null check; the methods below rely on build_env_server having
// stored a core in it.
EnvServerCore& core_of(PyObject* self) { return *native_value<ServerHolder>(self); }

// Moves the prepared server out for a run, or raises the refusal of the current state.
std::optional<PreparedServer> take_for_run(EnvServerCore& core, const char* method, ServerState next) {
  // Only a StateReady server can be taken, and the check and the switch to `next` happen under one
  // lock. Of two concurrent serve()/start() calls, one gets the PreparedServer and the other finds
  // StateServing or StateStarting and is refused.
  std::lock_guard lock(core.state_mutex);
  if (auto* ready = std::get_if<StateReady>(&core.state)) {
    PreparedServer server = std::move(ready->server);
    core.state = std::move(next);
    return server;
  }
  // The refusal names the state that blocked the run, and anything not Starting, Serving or
  // Background is StateStopped. Example: start() after shutdown() raises "start() called after the
  // server has been stopped".
  const char* text = std::holds_alternative<StateStarting>(core.state)  ? "%s() called while server is starting in the background"
                     : std::holds_alternative<StateServing>(core.state) ? "%s() called while server is already running"
                     : std::holds_alternative<StateBackground>(core.state)
                         ? "%s() called while server is already running in the background"
                         : "%s() called after the server has been stopped";
  PyErr_Format(PyExc_RuntimeError, text, method);
  return std::nullopt;
}

// ---- construction ----

struct BuildArguments {
  PyObject* env = nullptr;
  std::optional<std::string> address;
  // Default-constructed unless a ServeOptions object was given; None counts as not given.
  ServeOptions options;
  bool native_values = false;
};

// Parses (env, address=None, options=None, native_values=False) with options and native_values
// optional keywords; on failure a Python exception is set and false returned. An options value
// that isn't a ServeOptions is refused through note_argument.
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
  // Both constructors pass a non-empty lane list whose lanes agree on their contract, so lane 0
  // (or the single vector record) speaks for all.
  const PyEnvironment& first =
      envs.is_vector() ? *std::get<1>(envs.envs) : *std::get<0>(envs.envs).front();
  core->contract = first.contract();
  // num_envs becomes the served count, clamped to 32 bits: 5 lanes give 5, and a count above
  // 4294967295 is recorded as 4294967295.
  core->contract.num_envs =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(num_envs, std::numeric_limits<std::uint32_t>::max()));

  std::unique_ptr<async::EventLoop> loop;
  try {
    // hardware_concurrency() may report 0, so the loop gets at least two threads.
    const std::size_t threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    loop = std::make_unique<async::EventLoop>(async::EventLoop::Options{"tovrel-env-loop", threads});
  } catch (const std::exception& error) {
    return raise(PyExc_RuntimeError, fmt::format("failed to create the server's event loop: {}", error.what()));
  }
  // Port 0 asks the system for a free port; the real one is read back from the listener below.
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
  // A failed bind raises ConnectionError whose text names the unix path, or says tcp, followed by
  // the binder's message.
  if (!listener) {
    if (const auto* unix_address = std::get_if<grpc_layer::UnixListenAddress>(&address.kind)) {
      return raise(PyExc_ConnectionError,
                   fmt::format("failed to bind unix socket '{}': {}", unix_address->path, bind_error));
    }
    return raise(PyExc_ConnectionError, "failed to bind tcp listener: " + bind_error);
  }
  // A unix address is reported as requested, but a TCP one is read back from the socket, so a
  // requested port 0 shows the port actually assigned.
  if (const auto* unix_address = std::get_if<grpc_layer::UnixListenAddress>(&address.kind)) {
    core->address = "unix://" + unix_address->path;
  } else {
    auto bound = listener->bound_address();
    if (!bound) return raise(PyExc_RuntimeError, "failed to read bound tcp address: " + bound.error().message);
    core->address = tcp_address_text(*bound);
  }
  // The server stays in StateReady, holding everything a run needs, until serve(), start(),
  // shutdown() or dealloc takes it.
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
    // A list means one scalar environment per lane; any other object is a single lane.
    std::vector<PyRef> items;
    if (PyList_Check(arguments.env)) {
      for (Py_ssize_t index = 0; index < PyList_GET_SIZE(arguments.env); ++index) {
        items.push_back(PyRef::borrow(PyList_GET_ITEM(arguments.env, index)));
      }
      // An empty list is refused before any record is built.
      if (items.empty()) return raise(PyExc_ValueError, "PyEnvServer needs at least one environment");
    } else {
      items.push_back(PyRef::borrow(arguments.env));
    }
    std::vector<std::unique_ptr<PyEnvironment>> lanes;
    for (std::size_t lane = 0; lane < items.size(); ++lane) {
      auto record = PyEnvironment::create(items[lane].get(), arguments.native_values);
      if (!record) return nullptr;
      // Every lane must be scalar: a vector env, or one reporting num_envs other than 1, is a
      // TypeError pointing at PyVectorEnvServer.
      if (record->lane_count() != 1 || record->is_vector()) {
        return raise(PyExc_TypeError,
                     "PyEnvServer serves scalar environments (one per lane). Use PyVectorEnvServer for a natively "
                     "vectorized environment.");
      }
      // Lanes are checked against lane 0 in order, so the error names the first lane that
      // disagrees, e.g. "lane 2 disagrees with lane 0".
      if (lane > 0 && !core::contracts_match(lanes.front()->contract(), record->contract())) {
        return raise(PyExc_ValueError,
                     fmt::format("lane {} disagrees with lane 0 on the env contract (spaces, metadata, tags): every "
                                 "lane of one PyEnvServer must be the same make()",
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
    // A scalar env is a TypeError here; a vector env reporting fewer than two lanes passes this
    // check and is refused just below as a ValueError.
    if (record->lane_count() == 1 && !record->is_vector()) {
      return raise(PyExc_TypeError,
                   "PyVectorEnvServer requires a vectorized environment. Use PyEnvServer for one environment.");
    }
    if (record->lane_count() < 2) return raise(PyExc_ValueError, "PyVectorEnvServer requires num_envs >= 2");
    const std::uint64_t count = record->lane_count();
    return build_env_server(type, ServedEnvs{std::move(record)}, arguments, count);
  });
}

// ---- run methods ----

PyObject* server_serve(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    EnvServerCore& core = core_of(self);
    // The state becomes StateServing before the lock is dropped, so a concurrent wait() raises
    // instead of polling, and a second serve() is refused.
    auto prepared = take_for_run(core, "serve", StateServing{});
    if (!prepared) return nullptr;
    std::optional<std::string> error;
    bool given_up_by_interrupt = false;
    {
      // serve_prepared_server blocks for the whole run and needs the interpreter lock released,
      // which also lets other Python threads run meanwhile.
      ReleasedLock released;
      error = serve_prepared_server(std::move(*prepared), core.address, core.shutdown, true, &given_up_by_interrupt);
    }
    {
      // Whatever the outcome, the server ends StateStopped: later serve()/start() calls are
      // refused and wait() returns True.
      std::lock_guard lock(core.state_mutex);
      core.state = StateStopped{};
    }
    // Ctrl-C twice is a Python interrupt, as with the model server.
    if (given_up_by_interrupt) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    }
    // An interrupt that gave the run up raises KeyboardInterrupt even when the run also produced
    // error text.
    if (error) return raise(PyExc_RuntimeError, *error);
    Py_RETURN_NONE;
  });
}

PyObject* server_start(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    EnvServerCore& core = core_of(self);
    // StateStarting covers the gap between taking the run and having a thread object to store.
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
      // A shutdown() during the spawn replaced StateStarting with StateStopped and found no thread
      // to join. In that case this call joins the thread itself and returns its result; otherwise
      // the thread is stored for wait() or shutdown().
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
    // timeout=None waits without limit.
    static constexpr Signature<1> signature{"wait", {{{"timeout", Default}}}};
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    std::optional<double> timeout_seconds;
    if (!convert_argument(values[0], "timeout", timeout_seconds)) return nullptr;
    std::optional<std::chrono::nanoseconds> timeout;
    if (timeout_seconds) {
      // Seconds become whole nanoseconds: 1.5 gives 1500000000. A timeout of 0.0 checks the state
      // once and returns False if the run has not ended.
      const double nanoseconds = std::nearbyint(*timeout_seconds * 1e9);
      // The negated comparison also rejects NaN, for which every comparison is false; the bounds
      // keep the rounded count below 9.2e18, inside std::int64_t, for the cast below.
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
      // Only a thread that has set its finished flag is taken. It moves out and the state becomes
      // StateStopped under the same lock, so of several waiters one joins it and the rest see
      // Stopped and return True.
      if (auto* background = std::get_if<StateBackground>(&core.state);
          background != nullptr && background->thread.finished->load(std::memory_order_acquire)) {
        finished_thread = std::move(background->thread);
        core.state = StateStopped{};
        return Outcome::Joined;
      }
      // StateStarting and an unfinished background run both keep the wait polling.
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
        // Sleeps in 10 ms steps, shortened to the time left: 3 ms before the timeout the pause is
        // 3 ms, and the next pass returns TimedOut.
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
      // A pending signal whose handler raises, such as Ctrl-C's KeyboardInterrupt, ends the wait
      // with that exception.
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
        // Joining may surface the background run's error, which then propagates; on success join's
        // result is dropped and True returned.
        PyRef joined = PyRef::steal(join_server_thread(std::move(*finished_thread)));
        if (!joined) return nullptr;
        Py_RETURN_TRUE;
      }
    }
    // Reached only by an Outcome outside the enum's listed values.
    Py_RETURN_NONE;
  });
}

PyObject* server_shutdown(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    EnvServerCore& core = core_of(self);
    // The trigger comes first so that a running serve() or background run begins stopping. The
    // swap then leaves StateStopped in every case, and a repeated shutdown() finds nothing to do.
    core.shutdown.trigger("local shutdown");
    ServerState old;
    {
      std::lock_guard lock(core.state_mutex);
      old = std::exchange(core.state, StateStopped{});
    }
    // A never-run server is closed here, socket then environments, with the interpreter lock
    // released as close_unserved_server requires; its error text becomes a RuntimeError.
    if (auto* ready = std::get_if<StateReady>(&old)) {
      std::optional<std::string> error;
      {
        ReleasedLock released;
        error = close_unserved_server(std::move(ready->server));
      }
      if (error) return raise(PyExc_RuntimeError, *error);
      Py_RETURN_NONE;
    }
    // A background run is joined, so shutdown() returns once the thread has ended, and the run's
    // error propagates from join_server_thread.
    if (auto* background = std::get_if<StateBackground>(&old)) return join_server_thread(std::move(background->thread));
    Py_RETURN_NONE;
  });
}

PyObject* server_address(PyObject* self, PyObject*) {
  // The address is only assigned during construction, so it is read without the state lock.
  const std::string& address = core_of(self).address;
  return PyUnicode_FromStringAndSize(address.data(), static_cast<Py_ssize_t>(address.size()));
}

PyObject* server_env_contract(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return wrap_env_contract(core_of(self).contract); });
}

// A dropped server gives its run up without reporting: the core leaves the live list, the run is
// told to stop, and an unserved server is closed with tracebacks of failed closes not logged.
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
      // Dealloc may run with or without the interpreter lock; it is released only when held, since
      // close_unserved_server must not hold it.
      if (PyGILState_Check()) {
        ReleasedLock released;
        (void)close_unserved_server(std::move(ready->server), false);
      } else {
        (void)close_unserved_server(std::move(ready->server), false);
      }
    } else if (auto* background = std::get_if<StateBackground>(&old)) {
      // The background thread is detached, not joined, so dropping the object doesn't wait for the
      // run's end.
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

// env_contract and spec share one getter and return the same contract.
PyGetSetDef env_server_getset[] = {
    {"env_contract", server_env_contract, nullptr,
     const_cast<char*>("Get the environment contract served by this endpoint."), nullptr},
    {"spec", server_env_contract, nullptr, const_cast<char*>("Alias for env_contract."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The dealloc slot sends every drop of a PyEnvServer through server_dealloc's stop and close.
PyType_Slot env_server_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_doc, const_cast<char*>("PyEnvServer(env, address=None, *, options=None, native_values=False)\n--\n\nPython "
                                  "wrapper for the Tovrel EnvService server.")},
    {Py_tp_new, reinterpret_cast<void*>(py_env_server_new)},
    {Py_tp_methods, env_server_methods},
    {Py_tp_getset, env_server_getset},
    {0, nullptr}};

// The vector class binds the same functions as PyEnvServer; only construction, through
// py_vector_env_server_new, differs.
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

// Both types store a ServerHolder as their native value, which core_of and server_dealloc read
// back.
PyType_Spec env_server_spec =
    native_class_spec<ServerHolder>("tovrel._tovrel.PyEnvServer", env_server_slots, Constructible::Yes);
PyType_Spec vector_env_server_spec =
    native_class_spec<ServerHolder>("tovrel._tovrel.PyVectorEnvServer", vector_env_server_slots, Constructible::Yes);

ClassCell env_server_class(&env_server_spec);
ClassCell vector_env_server_class(&vector_env_server_spec);

}  // namespace

// The exit hook is registered first, then ServeOptions and the two server classes are added; the
// first failure returns -1 and stops the rest.
int register_env_server_classes(PyObject* module) {
  if (register_exit_hook() != 0) return -1;
  if (add_class(module, serve_options_class) != 0) return -1;
  if (add_class(module, env_server_class) != 0) return -1;
  return add_class(module, vector_env_server_class);
}

}  // namespace tovrel::python
