// The Python object layout and the methods that `PyEnvClient` and `PyVectorEnvClient` share:
// construction, the accessors (shared use), render, close and shutdown (exclusive use), and
// the helpers their step and reset use to build infos. A call that cannot take the object
// fails at once with "Already borrowed" / "Already mutably borrowed"; calls are never queued.
// Every function runs under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/client/env_client_record.hpp"
#include "python/lib/native_class.hpp"

namespace tovrel::python {

struct EnvClientState {
  std::unique_ptr<EnvClientRecord> record;
  BorrowFlag borrow;
};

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
