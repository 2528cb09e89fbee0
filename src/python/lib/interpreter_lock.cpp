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

AcquiredLock::AcquiredLock() noexcept {
  // PyGILState_Ensure would hang or end this thread during shutdown; refuse instead. Shutdown
  // may still begin between the check and the take: then the thread parks.
  if (!Py_IsInitialized() || interpreter_is_finalizing()) return;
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
