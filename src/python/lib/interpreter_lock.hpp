// Holding and dropping the interpreter lock around native work, and keeping interpreter
// objects alive from native values that may die on any thread. `ReleasedLock` is for code
// that holds the lock; `python_keepalive` owners may be released from any thread, at any time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <memory>
#include <utility>

#include "python/lib/py_ref.hpp"
#include "runtime/async/forced_unwind.hpp"

namespace tovrel::python {

// True once the interpreter has begun shutting down: from then on no object may be released
// and no thread may take the lock.
bool interpreter_is_finalizing() noexcept;

// Taking the lock once shutdown has begun. CPython 3.11 ends such a thread (any thread but
// the one shutting down) with pthread_exit, whose forced unwind would run our destructors
// without the lock and aborts the process when it crosses a coroutine frame or a noexcept
// one. These take the lock as PyEval_RestoreThread and PyGILState_Ensure do, but park the
// thread for good instead (as CPython 3.14 itself does); the process exits around it.
[[noreturn]] void park_thread_forever() noexcept;
void restore_thread_or_park(PyThreadState* state) noexcept;
PyGILState_STATE ensure_lock_or_park() noexcept;

// Runs `call`, which calls into Python with the lock held. Python code may hand the lock to
// another thread and take it back; should shutdown begin meanwhile, the thread is parked
// right there, before any destructor of the caller runs without the lock.
template <typename Call>
TOVREL_CATCHES_FORCED_UNWIND decltype(auto) call_python_or_park(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const abi::__forced_unwind&) {
    park_thread_forever();
  }
}

// Releases the interpreter lock for its lifetime and takes it back on destruction. Nothing
// of the interpreter may be touched while it lives; errors raised inside are carried out as
// native values and raised after it ends.
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  // A daemon thread that comes back after shutdown has begun is parked here.
  ~ReleasedLock() { restore_thread_or_park(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// The calling thread's interpreter thread state, made on first use and kept until the thread
// ends, with the lock released; for a thread the interpreter did not start. Null once the
// interpreter is shutting down.
PyThreadState* kept_thread_state();

// Takes the interpreter lock on a thread that may not hold it (a thread the interpreter did
// not start keeps its thread state between calls). `held()` is false when the
// interpreter was already shutting down: the caller must then touch nothing of it.
class AcquiredLock {
 public:
  AcquiredLock() noexcept;
  ~AcquiredLock();
  AcquiredLock(const AcquiredLock&) = delete;
  AcquiredLock& operator=(const AcquiredLock&) = delete;
  bool held() const noexcept { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// A native owner (for `Storage::adopted`) that keeps `object` alive. Its last release takes
// the lock when the releasing thread lacks it, and leaks the object instead once the
// interpreter is shutting down, so a tensor dropped by a late worker thread never crashes.
std::shared_ptr<const void> python_keepalive(PyRef object);

}  // namespace tovrel::python
