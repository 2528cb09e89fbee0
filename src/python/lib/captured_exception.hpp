// An exception taken out of the interpreter's error indicator, raised again later: how a
// Ctrl-C noticed inside a lock-released wait reaches the caller (interruptible_call.hpp,
// signal_watch.hpp). Create, restore and drop it only under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/lib/py_ref.hpp"

namespace tovrel::python {

class CapturedException {
 public:
  // Takes the current exception, clearing the indicator.
  static CapturedException fetch();
  // Sets it as the current exception again; the object is empty afterwards.
  void restore();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace tovrel::python
