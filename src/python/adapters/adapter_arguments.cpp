/*
 * Converts Python arguments to std::string or bool; a wrong type returns false with a TypeError
 * and a note naming the argument.
 */
#include "python/adapters/adapter_arguments.hpp"

#include "python/lib/arguments.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/numpy_bool.hpp"

namespace tovrel::python {

namespace {

bool refuse(PyObject* object, std::string_view name, const char* expected) {
  raise_not_instance(object, expected);
  note_argument(name);
  return false;
}

}  // namespace

bool adapter_text_argument(PyObject* object, std::string_view name, std::string& out) {
  if (!PyUnicode_Check(object)) return refuse(object, name, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  // A str that cannot be encoded, for example one with lone surrogates, already has an exception
  // set, so only the note is added.
  if (text == nullptr) {
    note_argument(name);
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool adapter_bool_argument(PyObject* object, std::string_view name, bool& out) {
  if (bool_like_value(object, out)) return true;
  return refuse(object, name, "bool");
}

}  // namespace tovrel::python
