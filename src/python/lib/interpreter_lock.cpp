#include "python/lib/interpreter_lock.hpp"

#include <unistd.h>

namespace tovrel::python {

bool interpreter_is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void park_thread_forever() noexcept {
  // Nothing wakes it: the process ends around the thread, which holds no lock of the
  // interpreter (CPython drops it before ending a thread).
  for (;;) ::pause();
}

TOVREL_CATCHES_FORCED_UNWIND void restore_thread_or_park(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    park_thread_forever();
  }
}

TOVREL_CATCHES_FORCED_UNWIND PyGILState_STATE ensure_lock_or_park() noexcept {
  try {
    return PyGILState_Ensure();
  } catch (const abi::__forced_unwind&) {
    park_thread_forever();
  }
}

namespace {

// The interpreter thread state of a thread the interpreter did not start, made on its first
// call into Python and kept for its life: making and freeing one per call costs a memory map
// and unmap (whose unmap interrupts every CPU the process runs on) and a cold interpreter
// frame stack, several times the cost of a small call. It is handed back at thread exit,
// unless the interpreter is already shutting down, whose own teardown frees every thread
// state (a thread that then asks for the lock through the freed state parks on the way in).
class KeptThreadState {
 public:
  ~KeptThreadState() {
    if (state_ == nullptr || !Py_IsInitialized() || interpreter_is_finalizing()) return;
    restore_thread_or_park(state_);
    PyGILState_Release(PyGILState_UNLOCKED);
  }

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

thread_local KeptThreadState kept_state;

}  // namespace

PyThreadState* kept_thread_state() { return kept_state.get(); }

AcquiredLock::AcquiredLock() noexcept {
  // PyGILState_Ensure would hang or end this thread during shutdown; refuse instead. Shutdown
  // may still begin between the check and the take: then the thread parks.
  if (!Py_IsInitialized() || interpreter_is_finalizing()) return;
  // With a kept state, the ensure below only takes the lock, and the release only drops it.
  if (PyGILState_GetThisThreadState() == nullptr && kept_thread_state() == nullptr) return;
  state_ = ensure_lock_or_park();
  held_ = true;
}

AcquiredLock::~AcquiredLock() {
  if (held_) PyGILState_Release(state_);
}

namespace {

struct Keepalive {
  PyObject* object;
};

void release_keepalive(Keepalive* keepalive) {
  std::unique_ptr<Keepalive> owned(keepalive);
  if (owned->object == nullptr) return;
  // Once shutdown has begun the interpreter frees everything itself, and PyGILState_Check
  // answers true on any thread after its thread states are gone: leak instead.
  if (!Py_IsInitialized() || interpreter_is_finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(owned->object);
    return;
  }
  AcquiredLock lock;
  if (lock.held()) Py_DECREF(owned->object);
  // Otherwise the interpreter is going away and the object with it: leaking is the only safe act.
}

}  // namespace

std::shared_ptr<const void> python_keepalive(PyRef object) {
  auto holder = std::make_unique<Keepalive>(Keepalive{object.release()});
  return std::shared_ptr<const void>(holder.release(), [](const void* pointer) {
    release_keepalive(static_cast<Keepalive*>(const_cast<void*>(pointer)));
  });
}

}  // namespace tovrel::python
