#include "python/adapters/adapter_arguments.hpp"

#include <cstring>

#include "python/lib/arguments.hpp"
#include "python/lib/errors.hpp"

namespace tovrel::python {

namespace {

bool refuse(PyObject* object, std::string_view name, const char* expected) {
  raise_not_instance(object, expected);
  note_argument(name);
  return false;
}

bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

bool adapter_text_argument(PyObject* object, std::string_view name, std::string& out) {
  if (!PyUnicode_Check(object)) return refuse(object, name, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) {
    note_argument(name);
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool adapter_bool_argument(PyObject* object, std::string_view name, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  if (!is_numpy_bool(object)) return refuse(object, name, "bool");
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) {
    note_argument(name);
    return false;
  }
  out = truth == 1;
  return true;
}

}  // namespace tovrel::python
