// Arguments of the adapter functions and classes: `str` and `bool` values with their own
// TypeError texts ("'int' object is not an instance of 'str'", "'None' is not an instance of
// 'bool'") and the note naming the argument. numpy's bool scalar counts as a bool.
// Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace tovrel::python {

// False with TypeError set (and the note "while processing '<name>'").
bool adapter_text_argument(PyObject* object, std::string_view name, std::string& out);
bool adapter_bool_argument(PyObject* object, std::string_view name, bool& out);

}  // namespace tovrel::python
