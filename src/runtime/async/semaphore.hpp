// A counting semaphore with first-come-first-served waiters: a large request at the head is
// not overtaken by smaller ones behind it. Any thread may acquire, release or close; waits are
// cancellable and may carry a deadline. Cost: one mutex section per call, one posted
// resumption per waiter woken.
#pragma once

#include "runtime/async/deadline.hpp"
#include "runtime/async/detail/wait_node.hpp"
#include "runtime/async/wait_error.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace tovrel::async {

class Semaphore {
  struct State;

 public:
  // Returns its permits to the semaphore when destroyed (unless `forget` was called).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    std::size_t count() const { return count_; }
    void release();
    void forget();  // keep the permits out of the semaphore for good

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  using Result = std::expected<Permit, WaitError>;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // `closed` once `close` was called; `cancelled`, or `timed_out` for acquire_until.
  asio::awaitable<Result> acquire(std::size_t count = 1) const;
  asio::awaitable<Result> acquire_until(Deadline deadline, std::size_t count = 1) const;
  // Without waiting: `empty` when the permits are not there (or others are queued first).
  Result try_acquire(std::size_t count = 1) const;

  void add_permits(std::size_t count);
  // Fails every waiting and later acquire with `closed`; permits held stay valid.
  void close();
  std::size_t available() const;

 private:
  static asio::awaitable<Result> acquire_impl(std::shared_ptr<State> state, std::size_t count,
                                              detail::WaitOptions options);
  static Result try_take(const std::shared_ptr<State>& state, std::size_t count);
  static void give_back(const std::shared_ptr<State>& state, std::size_t count);

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::async
