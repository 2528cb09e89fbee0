// `PyVectorEnvClient`: the blocking Python client of a remote vectorized environment
// (`num_envs` >= 2). Step and reset exchange one batched value for all environments: actions
// split by the batched encoder, observations joined into `Tensor` batches, rewards and end
// masks as `Tensor`s of one entry per environment, and infos with "episode_ids" and, on
// every step, "completed_episodes".
#include <array>
#include <cstdint>
#include <utility>

#include "python/client/detail/client_span.hpp"
#include "python/client/detail/env_client_object.hpp"
#include "python/lib/binding.hpp"
#include "python/server/metadata_from_python.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/batched_values.hpp"

namespace tovrel::python {
namespace {

PyObject* batched_observations(const std::vector<ValueTree>& observations, const SpaceSpec& space) {
  // TensorBatchDecoder decodes the per-environment observation trees together into Tensor batches
  // shaped by the observation space.
  const TensorBatchDecoder leaves;
  return decode_batched_value(std::span<const ValueTree>(observations), space, leaves);
}

PyObject* reward_tensor(const std::vector<double>& rewards) {
  // The doubles' storage is passed as raw float64 bytes: 4 rewards become 32 bytes with shape
  // (4,).
  const std::array<std::int64_t, 1> shape{static_cast<std::int64_t>(rewards.size())};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(rewards.data());
  return tensor_object_from_bytes(std::span<const std::uint8_t>(bytes, rewards.size() * sizeof(double)), shape,
                                  "float64");
}

PyObject* mask_tensor(const std::vector<bool>& flags) {
  // std::vector<bool> is bit-packed and has no byte data, so each flag is copied into one byte:
  // {true, false, true} becomes 1, 0, 1 with shape (3,).
  std::vector<std::uint8_t> bytes(flags.size());
  for (std::size_t lane = 0; lane < flags.size(); ++lane) bytes[lane] = flags[lane] ? 1 : 0;
  const std::array<std::int64_t, 1> shape{static_cast<std::int64_t>(flags.size())};
  return tensor_object_from_bytes(bytes, shape, "bool");
}

// step(actions, *, timeout_seconds=None) returns (observations, rewards, terminated, truncated,
// info) with one entry per environment in each Tensor.
PyObject* vector_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> signature{"PyVectorEnvClient.step",
                                            {{{"actions"}, {"timeout_seconds", OptionalKeyword}}}};
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    std::optional<double> seconds;
    // Here the timeout is converted before the borrow is taken, so a bad timeout fails without
    // touching the client.
    if (!convert_argument(values[1], "timeout_seconds", seconds)) return nullptr;
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("step", state.address);
    // A refused step returns before any action is encoded or sent.
    if (!check_step_allowed(state)) return nullptr;
    TimeoutArgument timeout = state.request_timeout;
    if (seconds && !parse_timeout_seconds("timeout_seconds", seconds, timeout)) return nullptr;

    // The batched encoder splits the caller's actions into num_envs trees against the action
    // space; an encoding failure returns before anything is sent.
    auto actions = encode_batched_values(values[0], *state.remote.action_space(), state.remote.num_envs(), true);
    if (!actions) return nullptr;
    auto outcome = wait_for_step(state, state.remote.step(std::move(*actions), timeout_milliseconds(timeout)), timeout);
    if (!outcome) return nullptr;

    PyRef observations = PyRef::steal(batched_observations(outcome->observations, *state.remote.observation_space()));
    if (!observations) return nullptr;
    PyRef rewards = PyRef::steal(reward_tensor(outcome->rewards));
    if (!rewards) return nullptr;
    PyRef terminated = PyRef::steal(mask_tensor(outcome->terminated));
    if (!terminated) return nullptr;
    PyRef truncated = PyRef::steal(mask_tensor(outcome->truncated));
    if (!truncated) return nullptr;
    PyRef info = PyRef::steal(reply_info_dict(outcome->infos));
    if (!info) return nullptr;
    if (!set_info_default(info.get(), "episode_ids", text_list(outcome->episode_ids))) return nullptr;
    // Unlike the single client, completed_episodes is always set: it is the number of episodes the
    // reply reports as completed, 0 when none ended.
    const auto completed = static_cast<unsigned long long>(outcome->completed_episodes.size());
    if (!set_info_default(info.get(), "completed_episodes", PyLong_FromUnsignedLongLong(completed))) return nullptr;
    // PyTuple_Pack takes its own references; a null result carries its exception straight out.
    return PyTuple_Pack(5, observations.get(), rewards.get(), terminated.get(), truncated.get(), info.get());
  });
}

// reset(seeds=None, options=None, *, timeout_seconds=None) returns (observations, info) for every
// environment at once.
PyObject* vector_reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<3> signature{
        "PyVectorEnvClient.reset", {{{"seeds", Default}, {"options", Default}, {"timeout_seconds", OptionalKeyword}}}};
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    std::vector<std::int64_t> seeds;
    // None is tested first because the sequence conversion would reject it; None or an omitted
    // argument leaves `seeds` empty.
    if (values[0] != Py_None && !convert_argument(values[0], "seeds", seeds)) return nullptr;
    std::optional<double> seconds;
    if (!convert_argument(values[2], "timeout_seconds", seconds)) return nullptr;
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    EnvClientState& state = env_client_state(self);
    ClientSpan span("reset", state.address);
    std::optional<Metadata> options;
    // Options are converted only when given and not None; otherwise the optional stays empty and
    // no options are sent.
    if (values[1] != nullptr && values[1] != Py_None) {
      options = metadata_from_python(values[1]);
      if (!options) return nullptr;
    }
    TimeoutArgument timeout = state.request_timeout;
    if (seconds && !parse_timeout_seconds("timeout_seconds", seconds, timeout)) return nullptr;

    // The seed list is checked against num_envs before the call, so a bad count sends nothing.
    if (!check_seed_count(seeds, state.remote.num_envs())) return nullptr;
    auto outcome = wait_for_remote(
        state.remote.reset(std::move(seeds), std::move(options), {}, timeout_milliseconds(timeout)), timeout);
    if (!outcome) return nullptr;
    // Only a successful reset clears step_in_doubt.
    state.step_in_doubt = false;
    PyRef observations = PyRef::steal(batched_observations(outcome->observations, *state.remote.observation_space()));
    if (!observations) return nullptr;
    PyRef info = PyRef::steal(reply_info_dict(outcome->infos));
    if (!info) return nullptr;
    if (!set_info_default(info.get(), "episode_ids", text_list(outcome->episode_ids))) return nullptr;
    return PyTuple_Pack(2, observations.get(), info.get());
  });
}

PyObject* vector_num_envs(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only a shared borrow is taken, because this call just reads the environment count.
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    return PyLong_FromUnsignedLongLong(env_client_state(self).remote.num_envs());
  });
}

PyObject* vector_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return env_client_render(self, args, nargs, kwnames, "PyVectorEnvClient.render");
}

PyObject* vector_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return env_client_shutdown(self, args, nargs, kwnames, "PyVectorEnvClient.shutdown");
}

PyObject* vector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_env_client(type, args, kwargs, "PyVectorEnvClient", ClientRole::VectorEnvClient);
}

// Same layout as the single client's table, plus num_envs, which takes no arguments; the all-null
// entry ends the table.
PyMethodDef vector_methods[] = {
    address_method,
    env_id_method,
    handshake_method,
    observation_space_method,
    action_space_method,
    {"render", fast_call<vector_render>(), METH_FASTCALL | METH_KEYWORDS,
     "render($self, env_index=0, *, timeout_seconds=None)\n--\n\n"},
    close_method,
    {"shutdown", fast_call<vector_shutdown>(), METH_FASTCALL | METH_KEYWORDS,
     "shutdown($self, reason=\"owner shutdown\")\n--\n\n"},
    {"num_envs", vector_num_envs, METH_NOARGS, "num_envs($self)\n--\n\n"},
    {"reset", fast_call<vector_reset>(), METH_FASTCALL | METH_KEYWORDS,
     "reset($self, seeds=None, options=None, *, timeout_seconds=None)\n--\n\n"},
    {"step", fast_call<vector_step>(), METH_FASTCALL | METH_KEYWORDS,
     "step($self, actions, *, timeout_seconds=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

// The doc slot's text signature is what Python shows as the constructor's parameters.
PyType_Slot vector_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_env_client)},
    {Py_tp_doc, const_cast<char*>("PyVectorEnvClient(address, *, connect_timeout_seconds=None, "
                                  "request_timeout_seconds=None, token=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(vector_new)},
    {Py_tp_methods, vector_methods},
    {0, nullptr}};

// Instances store an EnvClientState, and Constructible::Yes keeps the type callable from Python
// through vector_new.
PyType_Spec vector_spec =
    native_class_spec<EnvClientState>("tovrel._tovrel.PyVectorEnvClient", vector_slots, Constructible::Yes);
ClassCell vector_class(&vector_spec);

}  // namespace

// Returns the single file-local cell, so every caller shares one class object.
ClassCell& py_vector_env_client_class() { return vector_class; }

}  // namespace tovrel::python
