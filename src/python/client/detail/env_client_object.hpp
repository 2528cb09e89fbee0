// The Python object layout and the methods that `PyEnvClient` and `PyVectorEnvClient` share:
// construction (connect and handshake), the accessors (shared use), render, close and shutdown
// (exclusive use), the blocking wait every remote call goes through, and the helpers their
// step and reset use to build infos. The object holds its `RemoteEnv` session directly; what
// else it keeps is the Python side's own: the address as shown, the request time-out and the
// profiler. A call that cannot take the object fails at once with "Already borrowed" /
// "Already mutably borrowed"; calls are never queued. Every function runs under the
// interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env/client/client.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interruptible_call.hpp"
#include "python/lib/native_class.hpp"
#include "python/lib/timeout_seconds.hpp"
#include "python/telemetry/profiler.hpp"

namespace tovrel::python {

struct EnvClientState {
  core::RemoteEnv remote;
  std::string address;  // "unix://<path>" or the endpoint's http URI
  TimeoutArgument request_timeout;
  std::shared_ptr<telemetry::Profiler> profiler;
  BorrowFlag borrow;
  // A step this client gave up on (its time-out, a server time-out reply, Ctrl-C) still runs
  // on the server, so a retry would apply the action twice: steps are refused until a reset
  // (which always covers every lane) puts the environment in a known state again.
  bool step_in_doubt = false;
};

enum class ClientRole { EnvClient, VectorEnvClient };

ClassCell& py_env_client_class();
ClassCell& py_vector_env_client_class();

// `__new__` of either class: address, then the keyword-only connect and request time-outs
// and token; `class_name` names the class in argument errors.
PyObject* new_env_client(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* class_name,
                         ClientRole role);
void dealloc_env_client(PyObject* self);

PyObject* env_client_address(PyObject* self, PyObject*);
PyObject* env_client_env_id(PyObject* self, PyObject*);
PyObject* env_client_handshake(PyObject* self, PyObject*);
PyObject* env_client_observation_space(PyObject* self, PyObject*);
PyObject* env_client_action_space(PyObject* self, PyObject*);
PyObject* env_client_close(PyObject* self, PyObject*);
// `callable` is "PyEnvClient.render" or "PyVectorEnvClient.render" (and so on).
PyObject* env_client_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            const char* callable);
PyObject* env_client_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* callable);

EnvClientState& env_client_state(PyObject* self);

// What a remote operation's wait ended with: its value, or nothing with the Python exception
// set: the mapped `CoreError`, the interrupt as raised, or TimeoutError "remote environment
// {what} timed out after {:.3}s". `abandoned`, when given, is set when the wait gave the
// operation up (interrupted or timed out).
template <typename T>
std::optional<T> remote_result(InterruptibleOutcome<T> outcome, const TimeoutArgument& timeout, std::string_view what,
                               bool* abandoned = nullptr) {
  switch (outcome.kind) {
    case InterruptibleOutcome<T>::Kind::Done:
      if (*outcome.result) return std::move(**outcome.result);
      raise_core_error(outcome.result->error());
      return std::nullopt;
    case InterruptibleOutcome<T>::Kind::Interrupted:
      if (abandoned != nullptr) *abandoned = true;
      outcome.exception->restore();
      return std::nullopt;
    case InterruptibleOutcome<T>::Kind::TimedOut:
      if (abandoned != nullptr) *abandoned = true;
      break;
  }
  const async::Duration limit = timeout.value_or(async::Duration::zero());
  raise(PyExc_TimeoutError, fmt::format("remote environment {} timed out after {}s", what, seconds_text(limit)));
  return std::nullopt;
}

// Runs one remote operation with the interpreter lock released (interruptible_call.hpp) and
// returns `remote_result` of it. An abandoned operation holds its session and runs to its end.
template <typename T>
std::optional<T> wait_for_remote(asio::awaitable<std::expected<T, grpc_layer::CoreError>> operation,
                                 const TimeoutArgument& timeout, std::string_view what = "call",
                                 bool* abandoned = nullptr) {
  return remote_result(block_on_interruptible<T>(std::move(operation), timeout), timeout, what, abandoned);
}

// Steps on `state`'s session: refused (false with RuntimeError set) while an abandoned step
// may have been applied.
bool check_step_allowed(const EnvClientState& state);
// Runs a step with `wait_for_remote` and marks the session in doubt when the step was given up
// or answered with a time-out, both of which leave it running or applied on the server.
template <typename T>
std::optional<T> wait_for_step(EnvClientState& state, asio::awaitable<std::expected<T, grpc_layer::CoreError>> step,
                               const TimeoutArgument& timeout) {
  bool abandoned = false;
  auto outcome = wait_for_remote(std::move(step), timeout, "call", &abandoned);
  if (!outcome && (abandoned || PyErr_ExceptionMatches(PyExc_TimeoutError))) state.step_in_doubt = true;
  return outcome;
}

// A lane server seeds by position and would leave the lanes past a short list unseeded and
// drop the seeds past num_envs without a word: such a list is refused before it is sent
// (false with ValueError set). An empty list seeds nothing.
bool check_seed_count(const std::vector<std::int64_t>& seeds, std::uint64_t num_envs);

// Method-table entries both classes list unchanged (name, body and docstring).
inline constexpr PyMethodDef address_method{"address", env_client_address, METH_NOARGS, "address($self)\n--\n\n"};
inline constexpr PyMethodDef env_id_method{
    "env_id", env_client_env_id, METH_NOARGS,
    "env_id($self)\n--\n\nThis connection's container id (UUIDv7) \xe2\x80\x94 a stable correlation\nidentity, distinct "
    "from the human env name on the contract."};
inline constexpr PyMethodDef handshake_method{"handshake", env_client_handshake, METH_NOARGS,
                                              "handshake($self)\n--\n\n"};
inline constexpr PyMethodDef observation_space_method{"observation_space", env_client_observation_space, METH_NOARGS,
                                                      "observation_space($self)\n--\n\n"};
inline constexpr PyMethodDef action_space_method{"action_space", env_client_action_space, METH_NOARGS,
                                                 "action_space($self)\n--\n\n"};
inline constexpr PyMethodDef close_method{"close", env_client_close, METH_NOARGS, "close($self)\n--\n\n"};

// The info dict of a reply: its map converted, or a new empty dict. Null with an exception set.
PyObject* reply_info_dict(const std::optional<Metadata>& infos);
// Sets `key` to `value` (stolen) unless the dict has it already. False with an exception set.
bool set_info_default(PyObject* info, const char* key, PyObject* value);
// A new list of str.
PyObject* text_list(const std::vector<std::string>& texts);
// The number of top-level entries of a reply's info map (0 without one).
std::uint64_t info_entry_count(const std::optional<Metadata>& infos);

}  // namespace tovrel::python
