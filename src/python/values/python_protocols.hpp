// Small steps of the codecs that talk to arbitrary Python objects: probing an attribute
// without hiding real errors, and calling a method found that way. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/lib/py_ref.hpp"

namespace tovrel::python {

// The interned str of a name given as a string literal (borrowed, kept for the process);
// null with an exception set when memory is exhausted.
PyObject* interned_name(const char* name);

// 1 and `out` set when the attribute exists; 0 when it does not (its AttributeError is
// cleared); -1 with the exception set when looking it up raised anything else.
int lookup_attribute(PyObject* object, const char* name, PyRef& out);

// `object.name()` when the attribute exists: 1 with the result in `out`, 0 when there is no
// such attribute, -1 with an exception set when the lookup or the call raised.
int call_method_if_present(PyObject* object, const char* name, PyRef& out);

// `object.name(argument)` with the argument passed as one value, whatever its type: the
// "O" format of PyObject_CallMethod would spread a tuple into separate arguments. A new
// reference, or null with an exception set.
PyObject* call_method_one_arg(PyObject* object, const char* name, PyObject* argument);

// Checks the nesting depth of a recursive walk over a user's object (it may be cyclic or
// absurdly deep): false with RecursionError set past the interpreter's limit or a hard cap
// that keeps the native stack safe. Pair every successful enter with leave_nested_value().
bool enter_nested_value(int depth, const char* where);
void leave_nested_value();

}  // namespace tovrel::python

namespace tovrel::python {

}  // namespace tovrel::python
