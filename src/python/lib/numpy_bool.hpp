// numpy's boolean scalar (`numpy.bool_` under numpy 1, `numpy.bool` under numpy 2), told
// apart by its type's full name, so numpy is never imported to ask. The one such check of the
// module: run_cli.cpp (a stream's `isatty()`), sandbox_functions.cpp (flag arguments),
// step_result.cpp (the flags a user's `step` returns) and adapter_arguments.cpp (adapter flags)
// use it. Call with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrel::python {

bool is_numpy_bool(PyObject* object) noexcept;

// True or False, or a numpy boolean scalar: its truth goes to `out` and the result is true.
// Anything else (1 included) gives false and leaves `out` and the error indicator alone.
bool bool_like_value(PyObject* object, bool& out) noexcept;

}  // namespace tovrel::python
