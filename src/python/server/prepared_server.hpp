// One run of an environment server, from what construction prepared (the event loop, the
// bound socket and the environments) to the environments' close: in the caller's thread,
// which blocks until the run ends. The interpreter lock must not be held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/lifecycle/shutdown_signal.hpp"
#include "python/server/py_environment.hpp"
#include "python/server/serve_options.hpp"
#include "runtime/async/event_loop.hpp"

namespace tovrel::python {

// The environments of one server: one record per lane, or one vectorized record.
struct ServedEnvs {
  std::variant<std::vector<std::unique_ptr<PyEnvironment>>, std::unique_ptr<PyEnvironment>> envs;
  bool is_vector() const { return envs.index() == 1; }
};

// Everything a run needs, built at construction and moved into the run.
struct PreparedServer {
  std::unique_ptr<async::EventLoop> loop;
  ServeOptions options;
  std::optional<grpc_layer::BoundListener> listener;
  ServedEnvs envs;
};

// One serve run: success, or the error text the Python methods raise as RuntimeError.
// `handle_signals` turns SIGINT and SIGTERM into a shutdown for the run's duration; a second
// one gives the stop up and returns at once, and `given_up_by_interrupt` (when given) tells
// whether a SIGINT was among them.
std::optional<std::string> serve_prepared_server(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, bool handle_signals,
                                                 bool* given_up_by_interrupt = nullptr);

// Closes a server that never served: the socket first, then the environments (lane order,
// one at a time) within the close time-out. The interpreter lock must not be held.
// `log_tracebacks`: whether a close that raises logs its traceback; a server that is dropped
// says nothing about its closes, since nobody is left to hear it.
std::optional<std::string> close_unserved_server(PreparedServer server, bool log_tracebacks = true);

}  // namespace tovrel::python
