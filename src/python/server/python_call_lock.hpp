// `PythonCallLock`: takes the interpreter lock for a call into user Python code from any
// thread. A thread that is not a Python thread gets one interpreter thread state on its first
// call and keeps it for its whole life (lane threads and server loop threads call Python on
// every request; creating and destroying a state per call would cost more than the call).
// Nothing is taken when the calling thread already holds the lock. Threads take turns at
// the lock through `InterpreterTurns`; a lane thread says so (`PythonCaller::lane`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/server/interpreter_turns.hpp"

namespace tovrel::python {

class PythonCallLock {
 public:
  explicit PythonCallLock(PythonCaller caller = PythonCaller::any) noexcept;
  ~PythonCallLock();
  PythonCallLock(const PythonCallLock&) = delete;
  PythonCallLock& operator=(const PythonCallLock&) = delete;

  // False once the interpreter has begun shutting down: nothing of it may be touched then.
  bool held() const noexcept { return held_; }

 private:
  PyThreadState* restored_ = nullptr;  // this guard took the lock with this state
  PythonCaller caller_;
  bool held_ = false;
};

}  // namespace tovrel::python
