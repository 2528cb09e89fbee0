// An asynchronous mutual-exclusion lock: strictly first come, first served, handed from the
// releasing holder straight to the oldest waiter, so no waiter starves and no wake-up is lost.
// `lock` and `try_lock` may run on any executor; the guard may be released on any thread.
// A waiting `lock` is not cancellable (holders release in bounded time); `lock_until` is, and
// gives up at its deadline without disturbing the queue. Cost: uncontended,
// one mutex section; contended, one posted resumption per hand-over.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async/deadline.hpp"
#include "runtime/async/detail/wait_node.hpp"
#include "runtime/async/wait_error.hpp"

namespace tovrel::async {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed, moved from and destroyed, or `unlock`ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() const;
  // The lock, or `timed_out` at the deadline, or `cancelled`.
  asio::awaitable<std::expected<Guard, WaitError>> lock_until(Deadline deadline) const;
  // Succeeds only when the lock is free and nobody is queued for it.
  std::optional<Guard> try_lock() const;
  bool is_locked() const;

 private:
  static asio::awaitable<std::expected<Guard, WaitError>> lock_impl(std::shared_ptr<State> state,
                                                                    detail::WaitOptions options);
  static asio::awaitable<Guard> lock_unbounded(std::shared_ptr<State> state);
  static void release(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::async
