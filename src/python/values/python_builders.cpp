/*
 * Each builder allocates the list first and then fills it slot by slot. An element that fails
 * returns null, and the PyRef drops the partly filled list, whose empty slots are still null.
 */
#include "python/values/python_builders.hpp"

#include "python/lib/py_ref.hpp"

namespace tovrel::python {

PyObject* int64_list(std::span<const std::int64_t> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* double_list(std::span<const double> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* utf8_text(std::string_view text) {
  // A null error handler means strict decoding: invalid bytes raise UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* scalar_to_python(Scalar scalar, DType dtype) {
  // Checked before the integer case, so a bool scalar becomes True or False, not 1 or 0.
  if (scalar.is_bool()) return PyBool_FromLong(scalar.as_bool() ? 1 : 0);
  if (scalar.is_int()) {
    // Uint64 is read with as_uint, so a value above 2^63-1 comes out as a positive int.
    if (dtype == DType::Uint64) return PyLong_FromUnsignedLongLong(scalar.as_uint());
    return PyLong_FromLongLong(scalar.as_int());
  }
  return PyFloat_FromDouble(scalar.as_float());
}

}  // namespace tovrel::python
