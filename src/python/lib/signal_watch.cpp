#include "python/lib/signal_watch.hpp"

#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {

// `exception_` is read and written only under the lock: a callback on another thread may
// set it.
bool SignalWatch::keep_going() {
  AcquiredLock lock;
  if (!lock.held()) return false;  // the interpreter is shutting down: stop as well
  if (exception_) return false;
  if (PyErr_CheckSignals() < 0) exception_ = CapturedException::fetch();
  return !exception_;
}

void SignalWatch::stop_with_current_exception() {
  if (exception_) {
    PyErr_Clear();
    return;
  }
  exception_ = CapturedException::fetch();
}

std::nullptr_t SignalWatch::raise_interruption() {
  if (exception_) {
    exception_->restore();
    exception_.reset();
  }
  return nullptr;
}

}  // namespace tovrel::python
