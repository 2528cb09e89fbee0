// Blocking a Python thread on a remote call while staying responsive to Ctrl-C: the calling
// thread releases the interpreter lock and runs the operation itself, driving the client
// completion queue meanwhile, so the reply completes on this very thread (or waits for it on a
// loop, for work that wants one); every 100 ms it takes
// the lock briefly, runs the interpreter's signal check and compares a client-side deadline;
// the signal check runs once more when the wait ends, so a Ctrl-C that landed meanwhile gives
// the operation up even when its reply came first.
// An interrupted or timed-out operation is abandoned, not cancelled: it runs on to its end (on
// a thread of its own, or on the loop), keeping what it holds alive, and its result is dropped.
// Call with the interpreter lock held; it is held again on return. Only the main thread ever
// sees signals.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include "grpc/errors/core_error.hpp"
#include "python/lib/captured_exception.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/py_ref.hpp"
#include "runtime/async/block_on.hpp"
#include "runtime/async/event_loop.hpp"
#include "runtime/async/forced_unwind.hpp"

namespace tovrel::python {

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
  // The interpreter's signal check, with the lock held: an exception it raises is kept and
  // marks the wait interrupted.
  void check_signals();
};

// Runs the blocked thread's context and drives the client completion queue meanwhile, so the
// reply's completion runs on the thread that waits for it.
void run_context_driving_client_queue(asio::io_context& context, async::Deadline until);

}  // namespace detail

namespace detail {

// The wait both forms share; `wait(operation, options)` blocks the released thread.
template <typename T, typename Wait>
InterruptibleOutcome<T> interruptible_wait(asio::awaitable<std::expected<T, grpc_layer::CoreError>> operation,
                                           std::optional<async::Duration> timeout, Wait wait) {
  using Result = std::expected<T, grpc_layer::CoreError>;
  detail::TickState ticks;
  if (timeout) ticks.deadline = async::deadline_after(*timeout);
  async::BlockOptions options;
  options.keep_waiting = [&ticks] { return ticks.keep_waiting(); };

  std::optional<std::expected<Result, async::WaitError>> waited;
  std::exception_ptr failure;
  ticks.thread_state = PyEval_SaveThread();
  try {
    waited.emplace(wait(std::move(operation), std::move(options)));
  } catch (...) {
    async::rethrow_if_forced_unwind();
    failure = std::current_exception();
  }
  // A daemon thread that comes back after interpreter shutdown began is parked here.
  restore_thread_or_park(ticks.thread_state);
  // A Ctrl-C that came after the last tick, while the reply was on its way, is seen here rather
  // than by the interpreter once the call has returned: the result never reaches the caller
  // either way, and only here does the caller learn that the operation was given up.
  if (!failure && !ticks.interrupted) ticks.check_signals();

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
    // Even when the operation finished during that same tick or before the lock came back: a
    // Ctrl-C is never lost, and the operation's result is dropped.
    outcome.kind = InterruptibleOutcome<T>::Kind::Interrupted;
    outcome.exception = std::move(ticks.exception);
  } else if (*waited) {
    outcome.kind = InterruptibleOutcome<T>::Kind::Done;
    outcome.result.emplace(std::move(**waited));
  } else if (ticks.timed_out) {
    outcome.kind = InterruptibleOutcome<T>::Kind::TimedOut;
  } else {
    // Only `deadlock` is left: the caller runs on a thread of the very loop it waits for.
    outcome.kind = InterruptibleOutcome<T>::Kind::Done;
    outcome.result.emplace(std::unexpected(grpc_layer::CoreError::internal(
        "blocking call made from a thread of the loop it waits for: " + waited->error().to_string())));
  }
  return outcome;
}

}  // namespace detail

// `timeout` absent: no client-side deadline. The deadline is observed at ticks only, so a
// call ends at the first tick at or after it; the signal check comes first at every tick.
// The operation runs on the calling thread itself (an abandoned one finishes on a thread of
// its own): whatever completes it wakes the caller directly.
template <typename T>
InterruptibleOutcome<T> block_on_interruptible(asio::awaitable<std::expected<T, grpc_layer::CoreError>> operation,
                                               std::optional<async::Duration> timeout) {
  return detail::interruptible_wait<T>(std::move(operation), timeout, [](auto operation, async::BlockOptions options) {
    options.run_context = detail::run_context_driving_client_queue;
    return async::block_on_this_thread(std::move(operation), std::move(options));
  });
}

// The same with the operation run on `loop`, for work that wants a loop of several threads; an
// abandoned one runs on there to its end.
template <typename T>
InterruptibleOutcome<T> block_on_interruptible(async::EventLoop& loop,
                                               asio::awaitable<std::expected<T, grpc_layer::CoreError>> operation,
                                               std::optional<async::Duration> timeout) {
  return detail::interruptible_wait<T>(std::move(operation), timeout,
                                       [&loop](auto operation, async::BlockOptions options) {
                                         return async::block_on(loop.executor(), std::move(operation), std::move(options));
                                       });
}

}  // namespace tovrel::python
