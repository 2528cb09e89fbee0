/*
 * Defines the read-only EnvContract Python type around a native EnvContract held by each instance.
 * Every getter reads the stored contract and builds fresh Python objects from it: spaces are
 * cloned and wrapped, metadata is converted, and an empty render mode reads as None. to_dict
 * assembles the same fields into a plain dict, giving both spaces as dicts. The type is built from
 * the slot table into a module-level ClassCell, and env_contract_class, wrap_env_contract and
 * downcast_env_contract all go through that cell.
 */
#include "python/spaces/env_contract_object.hpp"

#include <fmt/format.h>

#include "python/lib/entry_point.hpp"
#include "python/lib/py_ref.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/values/metadata_to_python.hpp"
#include "python/values/python_builders.hpp"

namespace tovrel::python {
namespace {

const EnvContract& self_contract(PyObject* self) { return native_value<EnvContract>(self); }

PyObject* missing_space(const char* which) {
  return raise(PyExc_RuntimeError, fmt::format("remote environment contract missing {}", which));
}

// A missing space raises RuntimeError naming the space instead of reading as None. A present one
// is cloned, so the wrapper never shares the contract's own spec.
PyObject* space_or_error(const std::optional<SpaceSpec>& space, const char* which) {
  if (!space) return missing_space(which);
  return wrap_space_spec(space->clone());
}

// An empty render_mode string stands for no render mode, so Python sees None rather than ''.
PyObject* render_mode(const EnvContract& contract) {
  if (contract.render_mode.empty()) Py_RETURN_NONE;
  return utf8_text(contract.render_mode);
}

// metadata is optional in the contract, and when it is absent the property reads as None.
PyObject* metadata(const EnvContract& contract) {
  if (!contract.metadata) Py_RETURN_NONE;
  return metadata_to_python(*contract.metadata);
}

PyObject* get_id(PyObject* self, void*) { return utf8_text(self_contract(self).id); }
// wrap_env_contract takes its argument by value, so each access wraps a new copy of this contract.
// The same getter also serves the spec alias.
PyObject* get_env(PyObject* self, void*) {
  return guarded([&] { return wrap_env_contract(self_contract(self)); });
}
PyObject* get_render_mode(PyObject* self, void*) { return render_mode(self_contract(self)); }
PyObject* get_num_envs(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(self_contract(self).num_envs);
}
PyObject* get_metadata(PyObject* self, void*) {
  return guarded([&] { return metadata(self_contract(self)); });
}
PyObject* get_observation_space(PyObject* self, void*) {
  return guarded(
      [&] { return space_or_error(self_contract(self).observation_space, "observation_space"); });
}
PyObject* get_action_space(PyObject* self, void*) {
  return guarded([&] { return space_or_error(self_contract(self).action_space, "action_space"); });
}

// Takes ownership of value, which may be null from a failed builder; the null becomes -1 with that
// builder's exception still set. The reference is released whether or not the insert succeeds,
// because PyDict_SetItemString adds its own reference.
int set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return -1;
  return PyDict_SetItemString(dict, key, owned.get());
}

// Both spaces are checked before the dict is created, so a contract missing either raises
// RuntimeError without allocating. The || chain stops at the first failing key, and the partly
// filled dict is released with its PyRef.
PyObject* to_dict(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const EnvContract& contract = self_contract(self);
    if (!contract.observation_space) return missing_space("observation_space");
    if (!contract.action_space) return missing_space("action_space");
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    if (set_item(dict.get(), "id", utf8_text(contract.id)) < 0 ||
        set_item(dict.get(), "render_mode", render_mode(contract)) < 0 ||
        set_item(dict.get(), "num_envs", PyLong_FromUnsignedLong(contract.num_envs)) < 0 ||
        set_item(dict.get(), "metadata", metadata(contract)) < 0 ||
        set_item(dict.get(), "observation_space", space_spec_to_dict(*contract.observation_space)) < 0 ||
        set_item(dict.get(), "action_space", space_spec_to_dict(*contract.action_space)) < 0) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* contract_repr(PyObject* self) {
  return guarded([&] {
    const EnvContract& contract = self_contract(self);
    // Only id and num_envs are shown: id demo with 4 lanes gives EnvContract(id=demo, num_envs=4).
    return utf8_text(fmt::format("EnvContract(id={}, num_envs={})", contract.id, contract.num_envs));
  });
}

// Every entry has a getter and no setter, so assigning any of these properties fails on the Python
// side; env and spec share one getter.
PyGetSetDef contract_properties[] = {
    {"id", get_id, nullptr, nullptr, nullptr},
    {"env", get_env, nullptr, nullptr, nullptr},
    {"spec", get_env, nullptr, nullptr, nullptr},
    {"render_mode", get_render_mode, nullptr, nullptr, nullptr},
    {"num_envs", get_num_envs, nullptr, nullptr, nullptr},
    {"metadata", get_metadata, nullptr, nullptr, nullptr},
    {"observation_space", get_observation_space, nullptr, nullptr, nullptr},
    {"action_space", get_action_space, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef contract_methods[] = {
    {"to_dict", to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"
     "The contract as a plain dict (id, render_mode, num_envs, metadata, and both spaces as\n"
     "dicts). Raises RuntimeError when a space is missing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot contract_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<EnvContract>)},
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_repr, reinterpret_cast<void*>(contract_repr)},
    {Py_tp_getset, contract_properties},
    {Py_tp_methods, contract_methods},
    {0, nullptr},
};

// Registered as tovrel._tovrel.EnvContract. The ClassCell below holds the type built from this
// spec, and every wrap and downcast checks against it.
PyType_Spec contract_spec =
    native_class_spec<EnvContract>("tovrel._tovrel.EnvContract", contract_slots, Constructible::No);
ClassCell contract_cell(&contract_spec);

}  // namespace

ClassCell& env_contract_class() { return contract_cell; }

PyObject* wrap_env_contract(EnvContract contract) {
  return wrap_native(contract_cell, std::move(contract));
}

const EnvContract* downcast_env_contract(PyObject* object) {
  return downcast_native<EnvContract>(contract_cell, object);
}

}  // namespace tovrel::python
