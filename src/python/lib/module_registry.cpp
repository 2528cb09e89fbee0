/*
 * Registers values on an extension module during import and keeps the module's `__all__` list in
 * step with them. Each helper builds an owned reference and a name. `add_to_module` then appends
 * the name to `__all__` before setting the attribute. Functions are bound to the module, with its
 * name as `__module__`. Classes and exceptions go in under the text after the last dot of their
 * full name.
 */
#include "python/lib/module_registry.hpp"

#include <cstring>

#include "python/lib/errors.hpp"

namespace tovrel::python {
namespace {

// The lookup of `__all__` is borrowed. When it is missing, a new empty list is stored in the dict,
// and the dict's reference keeps it alive after `created` is released on return. An `__all__` that
// exists but is not a list makes this return false.
bool append_to_all(PyObject* module, PyObject* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  if (dict == nullptr) return false;
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef created = PyRef::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return false;
    all = created.get();
  }
  return PyList_Check(all) && PyList_Append(all, name) == 0;
}

// For "tovrel._tovrel.PyModel" this gives "PyModel", and a name without a dot comes back whole.
// The result points into `full_name`, so it lives only as long as that string.
const char* bare_name(const char* full_name) {
  const char* dot = std::strrchr(full_name, '.');
  return dot == nullptr ? full_name : dot + 1;
}

}  // namespace

int add_to_module(PyObject* module, const char* name, PyRef value) {
  // A null `value` means its creation already failed and set the exception, so the -1 is just
  // passed on.
  if (!value) return -1;
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  if (!append_to_all(module, key.get())) {
    raise_internal_failure("could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttr(module, key.get(), value.get());
}

int add_string(PyObject* module, const char* name, const char* value) {
  return add_to_module(module, name, PyRef::steal(PyUnicode_FromString(value)));
}

int add_function(PyObject* module, PyMethodDef* definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef function = PyRef::steal(PyCFunction_NewEx(definition, module, module_name.get()));
  if (!function) return -1;
  return add_to_module(module, definition->ml_name, std::move(function));
}

// Stops at the first failure; functions added before it stay on the module.
int add_functions(PyObject* module, PyMethodDef* definitions) {
  for (PyMethodDef* definition = definitions; definition->ml_name != nullptr; ++definition) {
    if (add_function(module, definition) < 0) return -1;
  }
  return 0;
}

int add_class(PyObject* module, ClassCell& cell) {
  PyTypeObject* type = cell.get();
  if (type == nullptr) return -1;
  // Borrowing adds the reference the module attribute takes, while the cell keeps its own.
  return add_to_module(module, bare_name(cell.full_name()), PyRef::borrow(reinterpret_cast<PyObject*>(type)));
}

int add_exception(PyObject* module, PyObject* exception_class) {
  if (exception_class == nullptr) return -1;
  const char* name = reinterpret_cast<PyTypeObject*>(exception_class)->tp_name;
  return add_to_module(module, bare_name(name), PyRef::borrow(exception_class));
}

}  // namespace tovrel::python
