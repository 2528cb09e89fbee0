// Adding names to the module during its execution step: every addition first appends the
// name to the module's `__all__` (created on first use), then sets the attribute, so
// `__all__` records the registration order. Runs at import, under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/lib/native_class.hpp"
#include "python/lib/py_ref.hpp"

namespace tovrel::python {

// Each returns 0, or -1 with an exception set (the import then fails with it).
int add_to_module(PyObject* module, const char* name, PyRef value);
int add_string(PyObject* module, const char* name, const char* value);
// A built-in function bound to the module (its `__module__` is the module's name). The
// definition must be static; its `ml_doc` starts with the text signature.
int add_function(PyObject* module, PyMethodDef* definition);
// Several functions, in order; the array ends with a null `ml_name`.
int add_functions(PyObject* module, PyMethodDef* definitions);
// The cell's class (created on first use) under its bare class name.
int add_class(PyObject* module, ClassCell& cell);
// An exception class under its bare name (the part after the last dot).
int add_exception(PyObject* module, PyObject* exception_class);

}  // namespace tovrel::python
