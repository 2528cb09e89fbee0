/*
 * Moves the interpreter's pending exception into three owned references, and gives them back
 * through PyErr_Restore, which takes ownership, so `restore` leaves the object empty.
 */
#include "python/lib/captured_exception.hpp"

namespace tovrel::python {

CapturedException CapturedException::fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  CapturedException captured;
  captured.type_ = PyRef::steal(type);
  captured.value_ = PyRef::steal(value);
  captured.traceback_ = PyRef::steal(traceback);
  return captured;
}

void CapturedException::restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

}  // namespace tovrel::python
