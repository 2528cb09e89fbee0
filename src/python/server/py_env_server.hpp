// `PyEnvServer` and `PyVectorEnvServer`: a user's environments served over the EnvService.
// Construction validates the environments, creates the server's own event loop and binds the
// socket; the server then runs once, in the caller's thread (`serve`, stopped by SIGINT or
// SIGTERM, whose previous handlers are restored afterwards) or on the background thread
// "tovrel-env-server" (`start`). All methods may be called from several Python threads; the
// run-state mutex is held only to read or replace the state, never across a call or a join.
#pragma once

#include <mutex>
#include <string>
#include <variant>

#include "grpc/lifecycle/shutdown_signal.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "python/server/background_server_thread.hpp"
#include "python/server/prepared_server.hpp"

namespace tovrel::python {

// The native state of one server object: where its run stands.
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

}  // namespace tovrel::python
