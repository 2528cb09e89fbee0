#include "python/lib/signal_watch.hpp"

#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {

bool SignalWatch::keep_going() {
  if (exception_) return false;
  AcquiredLock lock;
  if (!lock.held()) return false;  // the interpreter is shutting down: stop as well
  if (PyErr_CheckSignals() < 0) exception_ = CapturedException::fetch();
  return !exception_;
}

std::nullptr_t SignalWatch::raise_interruption() {
  if (exception_) {
    exception_->restore();
    exception_.reset();
  }
  return nullptr;
}

}  // namespace tovrel::python
