// Blocking a Python thread on a remote call while staying responsive to Ctrl-C: the calling
// thread releases the interpreter lock and runs the operation itself, so the reply's arrival
// wakes it directly; every 100 ms it takes the lock briefly, runs the interpreter's signal
// check and compares a client-side deadline. An interrupted or timed-out operation is
// abandoned, not cancelled: it runs on to its end on a thread of its own, keeping what it
// holds alive, and its result is dropped. Call with the interpreter
// lock held; it is held again on return. Only the main thread ever sees signals.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include "grpc/errors/core_error.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/py_ref.hpp"
#include "runtime/async/block_on.hpp"
#include "runtime/async/forced_unwind.hpp"

namespace tovrel::python {

// An exception taken out of the interpreter's error indicator, raised again later. Create,
// restore and drop it only under the interpreter lock.
class CapturedException {
 public:
  // Takes the current exception, clearing the indicator.
  static CapturedException fetch();
  // Sets it as the current exception again; the object is empty afterwards.
  void restore();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

template <typename T>
struct InterruptibleOutcome {
  enum class Kind { Done, Interrupted, TimedOut };

  Kind kind = Kind::TimedOut;
  std::optional<std::expected<T, grpc_layer::CoreError>> result;  // Done
  std::optional<CapturedException> exception;                     // Interrupted
};

namespace detail {

// The wait itself: releases the lock, blocks on the loop with the 100 ms tick, takes the lock
// back. Fills `kind` and `exception`; returns the operation's outcome when it finished.
struct TickState {
  std::optional<async::Deadline> deadline;
  PyThreadState* thread_state = nullptr;
  bool interrupted = false;
  bool timed_out = false;
  std::optional<CapturedException> exception;

  // Runs on the blocked thread at each tick: false ends the wait.
  bool keep_waiting();
};

}  // namespace detail

// `timeout` absent: no client-side deadline. The deadline is observed at ticks only, so a
// call ends at the first tick at or after it; the signal check comes first at every tick.
template <typename T>
InterruptibleOutcome<T> block_on_interruptible(asio::awaitable<std::expected<T, grpc_layer::CoreError>> operation,
                                               std::optional<async::Duration> timeout) {
  using Result = std::expected<T, grpc_layer::CoreError>;
  detail::TickState ticks;
  if (timeout) ticks.deadline = async::deadline_after(*timeout);
  async::BlockOptions options;
  options.keep_waiting = [&ticks] { return ticks.keep_waiting(); };

  std::optional<std::expected<Result, async::WaitError>> waited;
  std::exception_ptr failure;
  ticks.thread_state = PyEval_SaveThread();
  try {
    waited.emplace(async::block_on_this_thread(std::move(operation), std::move(options)));
  } catch (...) {
    async::rethrow_if_forced_unwind();
    failure = std::current_exception();
  }
  // A daemon thread that comes back after interpreter shutdown began is parked here.
  restore_thread_or_park(ticks.thread_state);

  InterruptibleOutcome<T> outcome;
  if (failure) {
    // The operations report errors as values; an escaping exception is a broken invariant
    // (or memory exhaustion), surfaced as an internal error rather than crossing the boundary.
    std::string text = "remote environment call failed";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      text = error.what();
    } catch (...) {
    }
    outcome.kind = InterruptibleOutcome<T>::Kind::Done;
    outcome.result.emplace(std::unexpected(grpc_layer::CoreError::internal(std::move(text))));
  } else if (ticks.interrupted) {
    // Even when the operation finished during that same tick: a Ctrl-C is never lost.
    outcome.kind = InterruptibleOutcome<T>::Kind::Interrupted;
    outcome.exception = std::move(ticks.exception);
  } else if (*waited) {
    outcome.kind = InterruptibleOutcome<T>::Kind::Done;
    outcome.result.emplace(std::move(**waited));
  } else if (ticks.timed_out) {
    outcome.kind = InterruptibleOutcome<T>::Kind::TimedOut;
  } else {
    // The wait ended for a reason neither tick recorded: an error, never a hang or a crash.
    outcome.kind = InterruptibleOutcome<T>::Kind::Done;
    outcome.result.emplace(std::unexpected(
        grpc_layer::CoreError::internal("remote call wait ended without a result: " + waited->error().to_string())));
  }
  return outcome;
}

}  // namespace tovrel::python
