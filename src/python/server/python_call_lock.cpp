#include "python/server/python_call_lock.hpp"

#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {

PythonCallLock::PythonCallLock(PythonCaller caller) noexcept : caller_(caller) {
  if (!Py_IsInitialized() || interpreter_is_finalizing()) return;
  if (PyGILState_Check()) {
    held_ = true;  // the caller's own lock; nothing to give back
    return;
  }
  // A Python thread that released the lock takes it back through its own state; any other
  // thread through the state it keeps for life.
  PyThreadState* state = PyGILState_GetThisThreadState();
  if (state == nullptr) state = kept_thread_state();
  if (state == nullptr) return;
  // Shutdown may begin while this thread waits for the lock: it then parks inside.
  InterpreterTurns::instance().take(state, caller_);
  restored_ = state;
  held_ = true;
}

PythonCallLock::~PythonCallLock() {
  if (restored_ != nullptr) InterpreterTurns::instance().give_back(caller_);
}

}  // namespace tovrel::python
