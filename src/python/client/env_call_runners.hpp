// The five remote calls of the environment clients, each one interruptible blocking call on
// the shared client runtime (interruptible_call.hpp) with its own outcome handling. Call with
// the interpreter lock held and the client object taken exclusively; each returns its value,
// or nothing with the Python exception set: the mapped `CoreError`, the interrupt as raised,
// or TimeoutError "remote environment call timed out after {:.3}s".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/env/client/remote_env.hpp"
#include "python/client/env_client_record.hpp"

namespace tovrel::python {

// One action per environment; the time-out also goes to the server as its deadline.
std::optional<core::RemoteStepOutcome> run_env_call(EnvClientRecord& client, std::vector<ValueTree> actions,
                                                    const TimeoutArgument& timeout);
std::optional<core::RemoteResetOutcome> run_env_reset(EnvClientRecord& client, std::vector<std::int64_t> seeds,
                                                      std::optional<Metadata> options, const TimeoutArgument& timeout);
// The PNG bytes of the frame, or none; timed as the phase "client.render.rpc".
std::optional<std::optional<wire::ByteVector>> run_env_render(EnvClientRecord& client, std::uint64_t env_index,
                                                              const TimeoutArgument& timeout);
// Under the client's request time-out. A close that times out (here or on the server) is a
// success: the session is detached locally after a warning. The profiler reports on success.
bool run_env_close(EnvClientRecord& client);
// The server's answer; the profiler reports once the server has answered.
std::optional<bool> run_env_shutdown(EnvClientRecord& client, std::string reason);

}  // namespace tovrel::python
