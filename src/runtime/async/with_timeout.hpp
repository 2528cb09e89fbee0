// Races an awaitable against a deadline. The operation runs as its own task on the caller's
// executor; when the deadline passes first the caller gets `timed_out` at once and the task
// is abandoned, not cancelled: it runs to its end, keeping alive everything it holds, and its
// result is dropped. So a hung blocking call never pins the caller. An operation that only
// waits (for a reply over a stream) may ask to be cancelled instead (`GiveUp::cancel`), so
// that nothing is left waiting for an answer nobody reads. Cost with a limit: one spawned
// task, one one-shot and one timer (and one cancellation signal); without a limit, a plain
// co_await.
#pragma once

#include "runtime/async/deadline.hpp"
#include "runtime/async/oneshot.hpp"
#include "runtime/async/wait_error.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <variant>

namespace tovrel::async {

namespace detail {

template <typename T>
using Outcome = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

template <typename T>
asio::awaitable<void> run_to_oneshot(asio::awaitable<T> operation, OneshotSender<Outcome<T>> reply) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      reply.send(Outcome<T>(std::in_place_index<0>));
    } else {
      reply.send(Outcome<T>(std::in_place_index<0>, co_await std::move(operation)));
    }
  } catch (...) {
    reply.send(Outcome<T>(std::in_place_index<1>, std::current_exception()));
  }
}

}  // namespace detail

// The end of a spawned task: its value (std::monostate for void) or the exception it threw.
template <typename T>
using TaskOutcome = detail::Outcome<T>;

// Starts `operation` as its own task on `executor`; the receiver gets how it ended, or
// `closed` if the task was destroyed unfinished (its context shut down). `completion` is the
// task's own completion handler (one bound to a cancellation slot makes the task cancellable).
template <typename T, typename Executor, typename Completion = asio::detached_t>
OneshotReceiver<TaskOutcome<T>> spawn_with_reply(const Executor& executor, asio::awaitable<T> operation,
                                                 Completion completion = asio::detached) {
  auto [reply, outcome] = make_oneshot<TaskOutcome<T>>();
  asio::co_spawn(executor, detail::run_to_oneshot(std::move(operation), std::move(reply)), std::move(completion));
  return std::move(outcome);
}

// What becomes of the operation once its caller stops waiting for it (the deadline passed, or
// the caller was cancelled): it runs to its end, or it gets a terminal cancellation, which its
// next wait sees. `cancel` needs an executor that never runs two handlers of the caller at
// once (a strand, or a context run by one thread): the signal goes out from the caller.
enum class GiveUp : bool { abandon, cancel };

// The operation's result, or `timed_out`; `cancelled` when the caller itself is cancelled
// (the operation is then given up the same way). An exception of the operation is rethrown.
template <typename T>
asio::awaitable<std::expected<T, WaitError>> with_deadline(asio::awaitable<T> operation,
                                                           std::optional<Deadline> deadline,
                                                           GiveUp give_up = GiveUp::abandon) {
  if (!deadline) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return std::expected<T, WaitError>{};
    } else {
      co_return co_await std::move(operation);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto stop = give_up == GiveUp::cancel ? std::make_shared<asio::cancellation_signal>() : nullptr;
  // The task's completion holds the signal for as long as the task may look at its slot.
  auto outcome = stop ? spawn_with_reply(executor, std::move(operation),
                                         asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}))
                      : spawn_with_reply(executor, std::move(operation));
  auto receiving = outcome.receive_until(*deadline);
  auto received = co_await std::move(receiving);
  if (!received) {
    if (stop) stop->emit(asio::cancellation_type::terminal);
    // `closed` means the task was destroyed unfinished (its context shut down).
    co_return std::unexpected(received.error() == WaitError::Kind::closed ? WaitError(WaitError::Kind::cancelled)
                                                                           : received.error());
  }
  if (received->index() == 1) std::rethrow_exception(std::get<1>(*received));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, WaitError>{};
  } else {
    co_return std::move(std::get<0>(*received));
  }
}

template <typename T>
asio::awaitable<std::expected<T, WaitError>> with_timeout(asio::awaitable<T> operation,
                                                          std::optional<Duration> limit) {
  return with_deadline(std::move(operation), optional_deadline_after(limit));
}

}  // namespace tovrel::async
