#include "python/server/python_call_lock.hpp"

#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {

namespace {

// The thread's own interpreter thread state, made on first use. At thread exit it is handed
// back to the interpreter, unless the interpreter is already shutting down (then it is left
// to the interpreter's own teardown, which frees every thread state).
class ThreadStateHolder {
 public:
  ~ThreadStateHolder() {
    if (state_ == nullptr || !Py_IsInitialized() || interpreter_is_finalizing()) return;
    restore_thread_or_park(state_);
    PyGILState_Release(PyGILState_UNLOCKED);
  }

  // The thread state, lock released; null when the interpreter is going away.
  PyThreadState* get() {
    if (state_ != nullptr) return state_;
    if (!Py_IsInitialized() || interpreter_is_finalizing()) return nullptr;
    (void)ensure_lock_or_park();  // creates the state and takes the lock
    state_ = PyEval_SaveThread();
    return state_;
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local ThreadStateHolder thread_state;

}  // namespace

PythonCallLock::PythonCallLock(PythonCaller caller) noexcept : caller_(caller) {
  if (!Py_IsInitialized() || interpreter_is_finalizing()) return;
  if (PyGILState_Check()) {
    held_ = true;  // the caller's own lock; nothing to give back
    return;
  }
  // A Python thread that released the lock takes it back through its own state; any other
  // thread through the state it keeps for life.
  PyThreadState* state = PyGILState_GetThisThreadState();
  if (state == nullptr) state = thread_state.get();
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
