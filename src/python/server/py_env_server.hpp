// `PyEnvServer` and `PyVectorEnvServer`: a user's environments served over the EnvService.
// Construction validates the environments, creates the server's own event loop and binds the
// socket; the server then runs once, in the caller's thread (`serve`, stopped by SIGINT or
// SIGTERM, whose previous handlers are restored afterwards) or on the background thread
// "tovrel-env-server" (`start`). All methods may be called from several Python threads; the
// run-state mutex is held only to read or replace the state, never across a call or a join.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
// `handle_signals` turns SIGINT and SIGTERM into a shutdown for the run's duration.
std::optional<std::string> serve_prepared_server(PreparedServer server, std::string address,
                                                 grpc_layer::ShutdownSignal shutdown, bool handle_signals);

// Closes a server that never served: the socket first, then the environments (lane order,
// one at a time) within the close time-out. The interpreter lock must not be held.
std::optional<std::string> close_unserved_server(PreparedServer server);

}  // namespace tovrel::python
