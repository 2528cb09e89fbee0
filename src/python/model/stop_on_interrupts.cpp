#include "python/model/stop_on_interrupts.hpp"

#include <csignal>

#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {

StopOnInterrupts::StopOnInterrupts(std::function<void()> orderly_stop, std::shared_ptr<model::CloseAbandon> abandon)
    : stops_(std::make_shared<StopRequests>(
          [orderly_stop = std::move(orderly_stop)](std::string_view) {
            if (orderly_stop) orderly_stop();
          },
          [abandon = std::move(abandon)] { abandon->abandon(); })) {}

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

void StopOnInterrupts::first_taken(CapturedException exception) {
  first_ = std::move(exception);
  stops_->request(SIGINT);
}

bool StopOnInterrupts::restore() {
  if (!first_) return false;
  first_->restore();
  first_.reset();
  return true;
}

}  // namespace tovrel::python
