// Ctrl-C for native work that runs on the calling thread with the interpreter lock released
// and may block for long without a remote call to wait on: `run_cli`'s polling and sign-in
// (run_cli.cpp) and `sandbox_start_env`'s builds and readiness wait (sandbox_functions.cpp).
// The work calls `keep_going` about every 100 ms; it takes the lock, runs the interpreter's
// signal handlers and answers false once one has raised (KeyboardInterrupt), and the work
// then stops. Remote calls use interruptible_call.hpp instead. One watch per call and thread.
// Python code the work calls (a stream's write) may stop it the same way through `stop_with`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "python/lib/captured_exception.hpp"

namespace tovrel::python {

class SignalWatch {
 public:
  // Called with the lock released, on the thread that released it.
  bool keep_going();
  // With the lock held, from any thread: takes the current exception (one that is not an
  // `Exception`, such as KeyboardInterrupt raised inside a callback); the next `keep_going`
  // answers false and the exception is what `raise_interruption` raises. A later one is
  // dropped: the first stop wins.
  void stop_with_current_exception();
  bool interrupted() const { return exception_.has_value(); }
  // With the lock held again: sets the handler's exception as the current one; returns null
  // for `return watch.raise_interruption();`.
  std::nullptr_t raise_interruption();

 private:
  std::optional<CapturedException> exception_;
};

}  // namespace tovrel::python
