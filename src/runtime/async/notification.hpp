// A flag that is raised once and wakes every waiter, present and future. `notify` may run on
// any thread and never blocks on waiters (each resumption is posted to its waiter's
// executor); waiting costs no thread. Cost: one mutex section per wait and per notify.
#pragma once

#include "runtime/async/deadline.hpp"
#include "runtime/async/detail/wait_node.hpp"
#include "runtime/async/wait_error.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

namespace tovrel::async {

class Notification {
 public:
  using Result = std::expected<void, WaitError>;

  Notification();

  // Raises the flag; true for the one call that raised it.
  bool notify();
  bool is_notified() const;

  // Completes once the flag is raised (at once if it already is); `cancelled` on a
  // cancellation signal, `timed_out` when the deadline passes first. Copies of the
  // notification share one flag; a wait keeps the shared state alive on its own.
  asio::awaitable<Result> wait() const;
  asio::awaitable<Result> wait_until(Deadline deadline) const;

 private:
  struct State;
  static asio::awaitable<Result> wait_impl(std::shared_ptr<State> state, detail::WaitOptions options);

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::async
