// `PyEnvClient`: the blocking Python client of one remote single environment. Step and reset
// encode against the contract's spaces, run one call each on the client's `RemoteEnv` session
// with the interpreter lock released, and hand observations back as `Tensor`-based
// values with the reply's info dict plus "episode_ids" (and "completed_episodes" when the
// episode ended).
#include <array>
#include <cstdint>
#include <utility>

#include "python/client/detail/client_span.hpp"
#include "python/client/detail/env_client_object.hpp"
#include "python/lib/binding.hpp"
#include "python/server/metadata_from_python.hpp"
#include "python/server/value_byte_size.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"

namespace tovrel::python {
namespace {

// The observation of a reply (none when the reply had none) as Python values.
PyObject* observation_object(const std::vector<ValueTree>& observations, const SpaceSpec& space) {
  // No observation yields None; otherwise only the first tree is decoded against the observation
  // space, and any later entries are ignored.
  if (observations.empty()) Py_RETURN_NONE;
  const TensorLeafDecoder leaves;
  return decode_value_to_python(observations.front(), space, leaves);
}

std::uint64_t observation_bytes(const EnvClientState& state, const std::vector<ValueTree>& observations) {
  // Sizing walks the whole value, so it is done only while the profiler is on; with it off, or
  // with no observation, the result is 0.
  if (!state.profiler->enabled() || observations.empty()) return 0;
  return value_byte_size(observations.front());
}

// step(actions, *, timeout_seconds=None) sends one action and returns the tuple (observation,
// reward, terminated, truncated, info). Each failing step returns null, leaving its Python
// exception set.
PyObject* client_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> signature{"PyEnvClient.step", {{{"actions"}, {"timeout_seconds", OptionalKeyword}}}};
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    // The exclusive borrow is held until the lambda returns; a failed borrow returns before any
    // state is read.
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    std::optional<double> seconds;
    if (!convert_argument(values[1], "timeout_seconds", seconds)) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("step", state.address);
    // The step-allowed check runs before any timer starts or anything is encoded, so a refused
    // step sends nothing and records no phase.
    if (!check_step_allowed(state)) return nullptr;
    telemetry::PhaseTimer total(state.profiler, "client.step.total");
    // The client's request timeout applies unless timeout_seconds was given, in which case the
    // validated value replaces it for this call only.
    TimeoutArgument timeout = state.request_timeout;
    if (seconds && !parse_timeout_seconds("timeout_seconds", seconds, timeout)) return nullptr;

    // The action is checked and encoded against the action space before anything is sent; an
    // encoding error returns here with no call made.
    auto action = encode_python_value(values[0], *state.remote.action_space(), true);
    if (!action) return nullptr;
    const std::uint64_t request_bytes = state.profiler->enabled() ? value_byte_size(*action) : 0;
    telemetry::PhaseTimer rpc(state.profiler, "client.step.rpc");
    std::vector<ValueTree> actions;
    actions.push_back(std::move(*action));
    // The action goes out as a one-element batch; the timeout is passed to the remote call in
    // milliseconds and also bounds the wait.
    auto outcome = wait_for_step(state, state.remote.step(std::move(actions), timeout_milliseconds(timeout)), timeout);
    if (!outcome) return nullptr;

    // Missing entries fall back to a reward of 0.0 and false flags, so a reply with empty vectors
    // still yields a complete tuple.
    const double reward = outcome->rewards.empty() ? 0.0 : outcome->rewards.front();
    const bool terminated = !outcome->terminated.empty() && outcome->terminated.front();
    const bool truncated = !outcome->truncated.empty() && outcome->truncated.front();
    // The figure adds the info entry count to byte sizes: a 16-byte action, a 64-byte observation
    // and 3 info entries give 83. The same figure closes both the rpc and total phases.
    const std::uint64_t bytes =
        request_bytes + observation_bytes(state, outcome->observations) + info_entry_count(outcome->infos);
    // The rpc phase ends before decoding, so decoding time counts only toward the total.
    rpc.finish(bytes);

    PyRef observation = PyRef::steal(observation_object(outcome->observations, *state.remote.observation_space()));
    if (!observation) return nullptr;
    PyRef info = PyRef::steal(reply_info_dict(outcome->infos));
    if (!info) return nullptr;
    if (!set_info_default(info.get(), "episode_ids", text_list(outcome->episode_ids))) return nullptr;
    // completed_episodes is set to 1 only when either flag is true, so while an episode is running
    // the info has no such key.
    if ((terminated || truncated) && !set_info_default(info.get(), "completed_episodes", PyLong_FromLong(1))) {
      return nullptr;
    }
    // The "O" format takes new references, so the tuple owns its items, and each PyRef releases
    // only its own reference on return.
    PyRef result = PyRef::steal(Py_BuildValue("(OdOOO)", observation.get(), reward, terminated ? Py_True : Py_False,
                                              truncated ? Py_True : Py_False, info.get()));
    if (!result) return nullptr;
    // The total phase is finished only here, after the tuple exists; every earlier return leaves
    // it unfinished.
    total.finish(bytes);
    return result.release();
  });
}

// reset(seeds=None, options=None, *, timeout_seconds=None) returns (observation, info) and needs
// no step permission.
PyObject* client_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<3> signature{
        "PyEnvClient.reset", {{{"seeds", Default}, {"options", Default}, {"timeout_seconds", OptionalKeyword}}}};
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    std::vector<std::int64_t> seeds;
    // None is tested first because the sequence conversion would reject it; None or an omitted
    // argument leaves `seeds` empty.
    if (values[0] != Py_None && !convert_argument(values[0], "seeds", seeds)) return nullptr;
    std::optional<double> seconds;
    if (!convert_argument(values[2], "timeout_seconds", seconds)) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("reset", state.address);
    telemetry::PhaseTimer total(state.profiler, "client.reset.total");
    TimeoutArgument timeout = state.request_timeout;
    if (seconds && !parse_timeout_seconds("timeout_seconds", seconds, timeout)) return nullptr;

    std::optional<Metadata> options;
    // Options are converted only when given and not None; otherwise the optional stays empty and
    // no options are sent.
    if (values[1] != nullptr && values[1] != Py_None) {
      options = metadata_from_python(values[1]);
      if (!options) return nullptr;
    }
    // The request figure is the number of option entries, not a byte size.
    const std::uint64_t request_bytes = info_entry_count(options);
    telemetry::PhaseTimer rpc(state.profiler, "client.reset.rpc");
    // The seed list is checked against num_envs before the call is sent, so a bad count makes no
    // call.
    if (!check_seed_count(seeds, state.remote.num_envs())) return nullptr;
    auto outcome = wait_for_remote(
        state.remote.reset(std::move(seeds), std::move(options), {}, timeout_milliseconds(timeout)), timeout);
    if (!outcome) return nullptr;
    // Only a successful reset clears step_in_doubt; a failed reset leaves it as it was.
    state.step_in_doubt = false;
    const std::uint64_t response_bytes =
        observation_bytes(state, outcome->observations) + info_entry_count(outcome->infos);
    rpc.finish(response_bytes);

    PyRef observation = PyRef::steal(observation_object(outcome->observations, *state.remote.observation_space()));
    if (!observation) return nullptr;
    PyRef info = PyRef::steal(reply_info_dict(outcome->infos));
    if (!info) return nullptr;
    if (!set_info_default(info.get(), "episode_ids", text_list(outcome->episode_ids))) return nullptr;
    // PyTuple_Pack takes its own references to both items.
    PyRef result = PyRef::steal(PyTuple_Pack(2, observation.get(), info.get()));
    if (!result) return nullptr;
    total.finish(request_bytes + response_bytes);
    return result.release();
  });
}

PyObject* client_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The callable name is passed only so that argument errors name this class.
  return env_client_render(self, args, nargs, kwnames, "PyEnvClient.render");
}

PyObject* client_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return env_client_shutdown(self, args, nargs, kwnames, "PyEnvClient.shutdown");
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // ClientRole::EnvClient is what tells the shared constructor which kind of client this object
  // is.
  return new_env_client(type, args, kwargs, "PyEnvClient", ClientRole::EnvClient);
}

// Shared accessor entries come first, then this class's own calls; the all-null entry ends the
// table.
PyMethodDef client_methods[] = {
    address_method,
    env_id_method,
    handshake_method,
    observation_space_method,
    action_space_method,
    {"render", fast_call<client_render>(), METH_FASTCALL | METH_KEYWORDS,
     "render($self, env_index=0, *, timeout_seconds=None)\n--\n\n"},
    close_method,
    {"shutdown", fast_call<client_shutdown>(), METH_FASTCALL | METH_KEYWORDS,
     "shutdown($self, reason=\"owner shutdown\")\n--\n\n"},
    {"reset", fast_call<client_reset>(), METH_FASTCALL | METH_KEYWORDS,
     "reset($self, seeds=None, options=None, *, timeout_seconds=None)\n--\n\n"},
    {"step", fast_call<client_step>(), METH_FASTCALL | METH_KEYWORDS,
     "step($self, actions, *, timeout_seconds=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// The doc slot's text signature is what Python shows as the constructor's parameters.
PyType_Slot client_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_env_client)},
    {Py_tp_doc, const_cast<char*>(
                    "PyEnvClient(address, *, connect_timeout_seconds=None, request_timeout_seconds=None, token=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_methods, client_methods},
    {0, nullptr}};

// Instances store an EnvClientState, and Constructible::Yes keeps the type callable from Python
// through client_new.
PyType_Spec client_spec =
    native_class_spec<EnvClientState>("tovrel._tovrel.PyEnvClient", client_slots, Constructible::Yes);
ClassCell client_class(&client_spec);

}  // namespace

// Returns the single file-local cell, so every caller shares one class object.
ClassCell& py_env_client_class() { return client_class; }

}  // namespace tovrel::python
