/*
 * Does the tick work of the interruptible wait: it takes the lock back, runs the signal check,
 * releases the lock, then stops on interruption or a passed deadline.
 */
#include "python/lib/interruptible_call.hpp"

#include "grpc/stream/stream.hpp"

namespace tovrel::python {

namespace detail {

void run_context_driving_client_queue(asio::io_context& context, async::Deadline until) {
  grpc_layer::run_driving_client_queue(context, until);
}

void TickState::check_signals() {
  if (PyErr_CheckSignals() < 0) {
    exception = CapturedException::fetch();
    interrupted = true;
  }
}

bool TickState::keep_waiting() {
  restore_thread_or_park(thread_state);
  check_signals();
  // The lock is released before either return, because the wait continues without it.
  thread_state = PyEval_SaveThread();
  if (interrupted) return false;
  if (deadline && async::Clock::now() >= *deadline) {
    timed_out = true;
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace tovrel::python
