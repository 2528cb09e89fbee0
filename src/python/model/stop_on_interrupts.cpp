#include "python/model/stop_on_interrupts.hpp"

namespace tovrel::python {

bool StopOnInterrupts::keep_waiting() {
  if (given_up_) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_CheckSignals() != 0) {
    if (!first_) {
      first_ = CapturedException::fetch();
      if (orderly_stop_) orderly_stop_();
    } else {
      PyErr_Clear();  // the first interrupt is the one raised
      abandon_->abandon();
      given_up_ = true;
    }
  }
  PyGILState_Release(state);
  return !given_up_;
}

bool StopOnInterrupts::restore() {
  if (!first_) return false;
  first_->restore();
  first_.reset();
  return true;
}

}  // namespace tovrel::python
