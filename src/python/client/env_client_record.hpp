// The state behind one `PyEnvClient` or `PyVectorEnvClient`, and the connect path both
// constructors share. The remote session is shared with the operations running on the
// client loop, so an abandoned call keeps the connection alive until it ends; operations on
// one session run one at a time. Connect runs with the interpreter lock held on entry and exit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/env/client/remote_env.hpp"
#include "python/client/timeout_seconds.hpp"
#include "python/telemetry/profiler.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/event_loop.hpp"

namespace tovrel::python {

// The connection and the lock that keeps its operations in turn: an abandoned step still
// updates the episode ids when its reply comes, so the next call waits for it on the loop.
struct RemoteSession {
  core::RemoteEnv remote;
  async::AsyncMutex operations;
};

struct EnvClientRecord {
  std::shared_ptr<RemoteSession> session;
  std::string address;  // "unix://<path>" or the endpoint's http URI
  std::shared_ptr<const SpaceSpec> observation_space;
  std::shared_ptr<const SpaceSpec> action_space;
  TimeoutArgument request_timeout;
  std::shared_ptr<telemetry::Profiler> profiler;
  std::uint64_t num_envs = 1;
};

enum class ClientRole { EnvClient, VectorEnvClient };

struct ConnectArguments {
  std::string address;
  std::optional<double> connect_timeout_seconds;
  std::optional<double> request_timeout_seconds;
  std::string token;  // empty: no token is sent
};

// Telemetry, runtime, address, time-outs, connect and handshake (interruptible, like every
// blocking call), then the contract's spaces and lane count against the role. Null with a Python exception set; a connection made before a failure is dropped
// without a message to the server.
std::unique_ptr<EnvClientRecord> connect_env_client(ClientRole role, const ConnectArguments& arguments);

// Ends the Join stream of every client session of this process that is still open, without a
// close request, so that servers shutting down in this same process see their sessions end
// at once instead of waiting out their drain time. Any thread; for the interpreter's exit.
void end_client_sessions_for_exit();

}  // namespace tovrel::python
