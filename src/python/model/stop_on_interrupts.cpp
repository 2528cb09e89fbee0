#include "python/model/stop_on_interrupts.hpp"

#include <csignal>

#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {

bool StopOnInterrupts::keep_waiting() {
  if (stops_->given_up()) return false;
  {
    // A daemon thread blocked here while the interpreter ends must not touch it any more: it
    // stays parked until the process is gone.
    AcquiredLock lock;
    if (!lock.held()) park_thread_forever();
    if (PyErr_CheckSignals() != 0) {
      if (!first_) {
        first_ = CapturedException::fetch();
      } else {
        PyErr_Clear();  // the first interrupt is the one raised
      }
      stops_->request(SIGINT);
    }
  }
  return !stops_->given_up();
}

bool StopOnInterrupts::restore() {
  if (!first_) return false;
  first_->restore();
  first_.reset();
  return true;
}

}  // namespace tovrel::python
