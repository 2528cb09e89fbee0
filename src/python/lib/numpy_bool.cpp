#include "python/lib/numpy_bool.hpp"

#include <string_view>

namespace tovrel::python {

bool is_numpy_bool(PyObject* object) noexcept {
  const std::string_view name = Py_TYPE(object)->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

bool bool_like_value(PyObject* object, bool& out) noexcept {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  if (!is_numpy_bool(object)) return false;
  // A numpy boolean's truth cannot fail; the check keeps a broken subclass from leaving an error set.
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  out = truth == 1;
  return true;
}

}  // namespace tovrel::python
