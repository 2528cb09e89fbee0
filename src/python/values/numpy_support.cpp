#include "python/values/numpy_support.hpp"

#include "python/lib/errors.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {

PyRef import_module_cached(const char* name) {
  PyObject* text = interned_name(name);
  if (text == nullptr) return {};
  // A loaded module is found without the import lock or the finder machinery.
  PyRef module = PyRef::steal(PyImport_GetModule(text));
  if (PyErr_Occurred()) return {};
  // None in sys.modules blocks the import: the import machinery raises for it.
  if (module && module.get() != Py_None) return module;
  return PyRef::steal(PyImport_Import(text));
}

PyRef import_numpy() { return import_module_cached("numpy"); }

int numpy_available(bool native) {
  if (native) return 0;
  if (import_numpy()) return 1;
  return clear_ordinary_error() ? 0 : -1;
}

}  // namespace tovrel::python
