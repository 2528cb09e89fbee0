// Entry points into the Python-backed adapter hooks of a served route, for the tests:
// custom_transform(transforms, path_text, transform, observation) and
// encode(observation_fn, action_fn, side, value). A hook's failure text becomes ValueError.
#include "python/adapters/adapter_values.hpp"
#include "python/adapters/py_custom_hooks.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/module_registry.hpp"

namespace tovrel::python {
namespace {

// Python None becomes an empty PyCallable, so the encode probe can leave out either the
// observation hook or the action hook.
PyCallable callable_or_none(PyObject* object) {
  return object == Py_None ? PyCallable() : PyCallable(PyRef::borrow(object));
}

PyObject* custom_transform(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *transforms = nullptr, *observation = nullptr;
    const char *path_text = nullptr, *transform = nullptr;
    if (!PyArg_ParseTuple(args, "O!ssO!", &PyDict_Type, &transforms, &path_text, &transform, &PyDict_Type,
                          &observation)) {
      return nullptr;
    }
    // Each entry of the transforms dict goes into a name-keyed map, with its value wrapped through
    // PyRef::borrow; the std::less<> comparator allows lookups by string_view.
    std::map<std::string, PyCallable, std::less<>> callables;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(transforms, &position, &key, &value)) {
      callables.emplace(PyUnicode_AsUTF8(key), PyCallable(PyRef::borrow(value)));
    }
    // Every key of the observation is collected, so observation_map_from_python converts the whole
    // dict rather than a chosen subset.
    std::set<std::string> every_key;
    position = 0;
    while (PyDict_Next(observation, &position, &key, &value)) every_key.insert(PyUnicode_AsUTF8(key));
    auto map = observation_map_from_python(observation, every_key);
    if (!map) return nullptr;
    PyCustomTransforms registry(std::move(callables));
    // An error result becomes ValueError with its text; a success that holds no value returns
    // None, and otherwise the transformed value goes back to Python.
    auto result = registry.apply(path_text, transform, *map);
    if (!result) return raise(PyExc_ValueError, result.error());
    if (!*result) Py_RETURN_NONE;
    return adapter_value_to_python(**result);
  });
}

PyObject* encode(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject *observation_fn = nullptr, *action_fn = nullptr, *value = nullptr;
    const char* side = nullptr;
    if (!PyArg_ParseTuple(args, "OOsO", &observation_fn, &action_fn, &side, &value)) return nullptr;
    auto payload = adapter_value_from_python(value);
    if (!payload) return nullptr;
    PyCustomEncodings encodings(callable_or_none(observation_fn), callable_or_none(action_fn));
    // Any side other than "action" runs the observation encodings.
    auto done = std::string_view(side) == "action" ? encodings.apply_action_encodings(*payload)
                                                   : encodings.apply(*payload);
    if (!done) return raise(PyExc_ValueError, done.error());
    // The result only signals success or failure; what comes back is payload as it stands after
    // the encodings ran on it.
    return adapter_value_to_python(*payload);
  });
}

PyMethodDef adapter_hooks[] = {
    {"custom_transform", custom_transform, METH_VARARGS, nullptr},
    {"encode", encode, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the probes as the attribute `adapter_hooks`, a small module object.
int register_adapter_hook_probes(PyObject* module) {
  // The probes sit on a separate module object, so tests call them as
  // adapter_hooks.custom_transform and adapter_hooks.encode; PyModule_AddObjectRef takes its own
  // reference, and the local one drops when namespace_object leaves scope.
  PyRef namespace_object = PyRef::steal(PyModule_New("_tovrel_values_testing.adapter_hooks"));
  if (!namespace_object || PyModule_AddFunctions(namespace_object.get(), adapter_hooks) < 0) return -1;
  return PyModule_AddObjectRef(module, "adapter_hooks", namespace_object.get());
}

}  // namespace tovrel::python
