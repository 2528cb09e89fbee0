/*
 * Implements the async lock over a shared State co-owned by the mutex, every Guard and each queued
 * waiter, so a guard stays usable after the AsyncMutex is gone. Locking sets the flag directly
 * when it is free and otherwise suspends as a queued node. Releasing hands the still-taken lock to
 * the first waiter that can still be claimed, or clears the flag when none can. Waiters are
 * resumed outside the state mutex.
 */
#include "runtime/async/async_mutex.hpp"

namespace tovrel::async {

struct AsyncMutex::State {
  using Node = detail::WaitNode<std::expected<Guard, WaitError>>;
  std::mutex mutex;
  bool locked = false;
  detail::WaitQueue<Node> waiters;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    other.state_.reset();
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // state_ is emptied before release runs, so a later unlock or the destructor does nothing.
  auto state = std::move(state_);
  state_.reset();
  if (state) AsyncMutex::release(state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

void AsyncMutex::release(const std::shared_ptr<State>& state) {
  std::shared_ptr<State::Node> next;
  {
    std::lock_guard lock(state->mutex);
    // A node whose wait already ended by deadline or cancellation fails try_claim and is dropped
    // here, so a timed-out lock_until never receives the lock.
    while (auto candidate = state->waiters.pop_front()) {
      if (candidate->try_claim()) {
        next = std::move(candidate);
        break;
      }
    }
    // Handed over: the lock stays taken and passes to the oldest live waiter.
    if (!next) state->locked = false;
  }
  // The waiter is resumed after the state mutex is released, so its code never runs under it.
  if (next) next->resume(Guard(state));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const { return lock_unbounded(state_); }

asio::awaitable<std::expected<AsyncMutex::Guard, WaitError>> AsyncMutex::lock_until(Deadline deadline) const {
  return lock_impl(state_, detail::WaitOptions{.deadline = deadline, .cancellable = true});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock_unbounded(std::shared_ptr<State> state) {
  // Neither a deadline nor a cancellation can end this wait, so it always ends holding the lock.
  auto locking = lock_impl(std::move(state), detail::WaitOptions{.deadline = std::nullopt, .cancellable = false});
  auto locked = co_await std::move(locking);
  co_return std::move(*locked);
}

asio::awaitable<std::expected<AsyncMutex::Guard, WaitError>> AsyncMutex::lock_impl(std::shared_ptr<State> state,
                                                                                   detail::WaitOptions options) {
  {
    std::lock_guard lock(state->mutex);
    // Because a hand-over keeps locked set, a false flag means nobody is queued, so taking it here
    // never jumps the queue.
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
  }
  auto registry = co_await detail::current_registry();
  auto node = std::make_shared<State::Node>(
      std::monostate{},
      [](WaitError::Kind kind, std::monostate&) -> std::expected<Guard, WaitError> { return std::unexpected(kind); },
      std::move(registry));
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto enqueue = [state](const std::shared_ptr<State::Node>& node) {
    {
      std::lock_guard lock(state->mutex);
      // The flag is checked again because the lock may have been released between the fast path
      // and the suspension; without this, that release would find no waiter and the node would
      // never wake.
      if (state->locked) {
        state->waiters.push(node);
        return;
      }
      state->locked = true;
    }
    if (node->try_claim()) {
      node->resume(Guard(state));
    } else {
      // The lock was taken for a node that can no longer accept it, so it is passed on or freed.
      release(state);  // the wait already ended (deadline, cancellation): give the lock back
    }
  };
  co_return co_await detail::suspend(std::move(node), std::move(enqueue), options);
}

}  // namespace tovrel::async
