#include "python/values/python_protocols.hpp"

#include <unordered_map>

namespace tovrel::python {
namespace {

// Far below what the native stack of any interpreter thread can hold for these walks.
constexpr int kMaxNesting = 2000;

}  // namespace

PyObject* interned_name(const char* name) {
  // Keyed by the literal's address: every caller passes a string literal. Interned names
  // live for the whole process, like the module's classes.
  static std::unordered_map<const char*, PyObject*> names;
  auto found = names.find(name);
  if (found != names.end()) return found->second;
  PyObject* text = PyUnicode_InternFromString(name);
  if (text != nullptr) names.emplace(name, text);
  return text;
}

int lookup_attribute(PyObject* object, const char* name, PyRef& out) {
  PyObject* found = nullptr;
  PyObject* key = interned_name(name);
  if (key == nullptr) return -1;
  const int status = _PyObject_LookupAttr(object, key, &found);
  out = PyRef::steal(found);
  return status;
}

int call_method_if_present(PyObject* object, const char* name, PyRef& out) {
  PyRef method;
  const int status = lookup_attribute(object, name, method);
  if (status <= 0) return status;
  out = PyRef::steal(PyObject_CallNoArgs(method.get()));
  return out ? 1 : -1;
}

PyObject* call_method_one_arg(PyObject* object, const char* name, PyObject* argument) {
  PyObject* key = interned_name(name);
  if (key == nullptr) return nullptr;
  return PyObject_CallMethodOneArg(object, key, argument);
}

bool enter_nested_value(int depth, const char* where) {
  if (depth > kMaxNesting) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
  }
  return Py_EnterRecursiveCall(where) == 0;
}

void leave_nested_value() { Py_LeaveRecursiveCall(); }

}  // namespace tovrel::python
