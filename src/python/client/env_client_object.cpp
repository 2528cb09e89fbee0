/*
 * Implements what both Python client classes share. `__new__` parses the address, time-outs and
 * token, connects, and stores the resulting record in the object's native state. Each method then
 * takes the object's borrow flag before it touches the record: shared for the read-only accessors,
 * exclusive for render, close and shutdown. Those three hand the remote work to the call runners
 * and convert the results; a PNG frame, for example, becomes a uint8 tensor. The remaining helpers
 * build the info dicts and string lists that step and reset return.
 */
#include "python/client/env_client_object.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "grpc/pending/access_token.hpp"
#include "python/client/client_span.hpp"
#include "python/client/env_call_runners.hpp"
#include "python/client/png_frame_decoder.hpp"
#include "python/lib/binding.hpp"
#include "python/registration.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/spaces/space_spec_to_gym.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/metadata_to_python.hpp"

namespace tovrel::python {
namespace {

// The record of an object that is known to be connected (construction never leaves it empty).
EnvClientRecord& record_of(PyObject* self) { return *env_client_state(self).record; }

// Shared by both space accessors: `observation` chooses which stored spec is converted to a gym
// space, read under a shared borrow.
PyObject* space_object(PyObject* self, bool observation) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    const EnvClientRecord& record = record_of(self);
    return space_spec_to_gym_space(observation ? *record.observation_space : *record.action_space);
  });
}

PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Grey stays two-dimensional and other layouts gain a channel axis, so a 640x480 RGB frame becomes
// a (480, 640, 3) uint8 tensor. A decode failure raises RuntimeError with the decoder's text.
PyObject* frame_tensor(const wire::ByteVector& png) {
  auto decoded = decode_png_frame(std::span<const std::uint8_t>(png.data(), png.size()));
  if (!decoded) return raise(PyExc_RuntimeError, decoded.error());
  std::vector<std::int64_t> shape{decoded->height, decoded->width};
  if (decoded->channels != 1) shape.push_back(decoded->channels);
  return tensor_object_from_bytes(decoded->pixels, shape, "uint8");
}

}  // namespace

EnvClientState& env_client_state(PyObject* self) { return native_value<EnvClientState>(self); }

PyObject* new_env_client(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* class_name,
                         ClientRole role) {
  // Every argument is parsed and checked before any connection is attempted, so a bad argument
  // never opens a session.
  return guarded([&]() -> PyObject* {
    const Signature<4> signature{class_name,
                                 {{{"address"},
                                   {"connect_timeout_seconds", OptionalKeyword},
                                   {"request_timeout_seconds", OptionalKeyword},
                                   {"token", OptionalKeyword}}}};
    std::array<PyObject*, 4> values{};
    if (!parse_tuple_arguments(signature, args, kwargs, values)) return nullptr;
    ConnectArguments arguments;
    std::optional<std::string> token;
    if (!convert_argument(values[0], "address", arguments.address)) return nullptr;
    if (!convert_argument(values[1], "connect_timeout_seconds", arguments.connect_timeout_seconds)) return nullptr;
    if (!convert_argument(values[2], "request_timeout_seconds", arguments.request_timeout_seconds)) return nullptr;
    if (!convert_argument(values[3], "token", token)) return nullptr;
    // An omitted token is passed on as an empty string.
    arguments.token = token.value_or(std::string());
    // gRPC aborts the process on a header byte it cannot send; refuse such a token up front.
    if (!grpc_layer::AccessToken(arguments.token).is_sendable()) return raise(PyExc_ValueError, "invalid token");
    // A failed connection returns null here, before anything is allocated, so every constructed
    // object holds a record, which `record_of` relies on.
    auto record = connect_env_client(role, arguments);
    if (!record) return nullptr;
    EnvClientState state;
    state.record = std::move(record);
    return allocate_native(type, std::move(state));
  });
}

void dealloc_env_client(PyObject* self) {
  EnvClientState& state = env_client_state(self);
  // The profiler reports at destruction only when both a record and its profiler are present.
  if (state.record && state.record->profiler) state.record->profiler->report();
  dealloc_native<EnvClientState>(self);
}

PyObject* env_client_address(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    return text_object(record_of(self).address);
  });
}

PyObject* env_client_env_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    return text_object(record_of(self).session->remote.env_id());
  });
}

PyObject* env_client_handshake(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SharedBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    const EnvClientRecord& record = record_of(self);
    ClientSpan span("handshake", record.address);
    return wrap_env_contract(record.session->remote.contract());
  });
}

PyObject* env_client_observation_space(PyObject* self, PyObject*) { return space_object(self, true); }
PyObject* env_client_action_space(PyObject* self, PyObject*) { return space_object(self, false); }

PyObject* env_client_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Exclusive, so no accessor or other call can use the record while the session is being
    // closed.
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    EnvClientRecord& record = record_of(self);
    ClientSpan span("close", record.address);
    if (!run_env_close(record)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* env_client_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            const char* callable) {
  return guarded([&]() -> PyObject* {
    const Signature<2> signature{callable, {{{"env_index", Default}, {"timeout_seconds", OptionalKeyword}}}};
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    std::uint64_t env_index = 0;
    std::optional<double> seconds;
    if (!convert_argument(values[0], "env_index", env_index)) return nullptr;
    if (!convert_argument(values[1], "timeout_seconds", seconds)) return nullptr;
    EnvClientRecord& record = record_of(self);
    ClientSpan span("render", record.address);
    // The client's request time-out applies unless `timeout_seconds` is given, in which case the
    // validated value replaces it.
    TimeoutArgument timeout = record.request_timeout;
    if (seconds && !parse_timeout_seconds("timeout_seconds", seconds, timeout)) return nullptr;
    auto frame = run_env_render(record, env_index, timeout);
    // Null means an exception is already set, an empty inner value means the server sent no frame
    // and becomes None, and otherwise the PNG bytes are decoded into a tensor.
    if (!frame) return nullptr;
    if (!*frame) Py_RETURN_NONE;
    return frame_tensor(**frame);
  });
}

PyObject* env_client_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              const char* callable) {
  return guarded([&]() -> PyObject* {
    const Signature<1> signature{callable, {{{"reason", Default}}}};
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(signature, args, nargs, kwnames, values)) return nullptr;
    ExclusiveBorrow borrow(env_client_state(self).borrow);
    if (!borrow.ok()) return nullptr;
    // The reason sent when the caller gives none.
    std::string reason = "owner shutdown";
    if (!convert_argument(values[0], "reason", reason)) return nullptr;
    EnvClientRecord& record = record_of(self);
    ClientSpan span("shutdown", record.address);
    auto accepted = run_env_shutdown(record, std::move(reason));
    if (!accepted) return nullptr;
    // The server's accept flag, returned as a Python bool.
    return PyBool_FromLong(*accepted ? 1 : 0);
  });
}

// A reply without infos still yields a new dict, so the caller can always add default keys to it.
PyObject* reply_info_dict(const std::optional<Metadata>& infos) {
  if (!infos) return PyDict_New();
  return metadata_to_python(*infos);
}

bool set_info_default(PyObject* info, const char* key, PyObject* value) {
  // `value` is taken over first, so it is released on every return path. If it is already null
  // from a failed constructor, the call returns false with that constructor's exception still set.
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return false;
  // PyDict_Contains gives -1 on error, 1 when present and 0 when absent. An existing key wins:
  // with {"a": 1} and key "a", the dict is left unchanged and the call returns true.
  const int present = PyDict_Contains(info, name.get());
  if (present < 0) return false;
  if (present == 1) return true;
  return PyDict_SetItem(info, name.get(), owned.get()) == 0;
}

PyObject* text_list(const std::vector<std::string>& texts) {
  // The list is created at its final length with empty slots, and each slot is filled in place;
  // SET_ITEM takes over the new string's reference.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t index = 0; index < texts.size(); ++index) {
    PyObject* item = text_object(texts[index]);
    // On failure PyRef releases the partly filled list; CPython's list deallocation skips the null
    // slots that were not yet filled.
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), item);
  }
  return list.release();
}

// Only top-level entries are counted, so a nested map counts as one.
std::uint64_t info_entry_count(const std::optional<Metadata>& infos) { return infos ? infos->size() : 0; }

int register_env_client_classes(PyObject* module) {
  // The single-environment class is added first, and a failure there returns -1 before the vector
  // class is attempted.
  if (add_class(module, py_env_client_class()) != 0) return -1;
  return add_class(module, py_vector_env_client_class());
}

}  // namespace tovrel::python
