// numpy as an optional helper of the value codecs: whether it may be used, and the module
// itself, looked up in the interpreter's module table before any import machinery runs.
// Interpreter lock held; the first call may import numpy, later ones cost one dict lookup.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/lib/py_ref.hpp"

namespace tovrel::python {

// 1 when numpy may be used: `native` is false and numpy imports. 0 when `native` is set or
// the import fails with an ordinary exception (discarded). -1 with the exception set when the
// import was interrupted (KeyboardInterrupt, SystemExit), which must reach the caller.
int numpy_available(bool native);

// The numpy module, or null with the import's exception set.
PyRef import_numpy();

// The module `name` (gymnasium, gym, numpy), or null with the import's exception set.
PyRef import_module_cached(const char* name);

}  // namespace tovrel::python
