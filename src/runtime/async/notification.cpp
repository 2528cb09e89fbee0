/*
 * Implements the once-raised flag. `notify` flips an atomic, then takes the whole waiter list
 * under the mutex and resumes each node it can claim. A wait returns at once if the flag is
 * already up. Otherwise it builds a wait node and enqueues it under the same mutex, rechecking the
 * flag there so a racing `notify` never leaves it parked.
 */
#include "runtime/async/notification.hpp"

namespace tovrel::async {

struct Notification::State {
  using Node = detail::WaitNode<Result>;
  std::atomic<bool> notified{false};
  std::mutex mutex;
  detail::WaitQueue<Node> waiters;
};

Notification::Notification() : state_(std::make_shared<State>()) {}

bool Notification::notify() {
  // The exchange lets only the first caller go on; every later call returns false without touching
  // the list.
  if (state_->notified.exchange(true, std::memory_order_acq_rel)) return false;
  std::deque<std::shared_ptr<State::Node>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    waiters = state_->waiters.take_all();
  }
  for (auto& node : waiters) {
    // `try_claim` fails for a node already ended by cancellation or deadline, so each waiter
    // resumes at most once.
    if (node->try_claim()) node->resume({});
  }
  return true;
}

bool Notification::is_notified() const { return state_->notified.load(std::memory_order_acquire); }

asio::awaitable<Notification::Result> Notification::wait() const { return wait_impl(state_, {}); }

asio::awaitable<Notification::Result> Notification::wait_until(Deadline deadline) const {
  return wait_impl(state_, detail::WaitOptions{deadline});
}

asio::awaitable<Notification::Result> Notification::wait_impl(std::shared_ptr<State> state,
                                                              detail::WaitOptions options) {
  // Fast path: no node is allocated once the flag is up.
  if (state->notified.load(std::memory_order_acquire)) co_return Result{};
  auto registry = co_await detail::current_registry();
  auto node = std::make_shared<State::Node>(
      std::monostate{}, [](WaitError::Kind kind, std::monostate&) -> Result { return std::unexpected(kind); },
      std::move(registry));
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto enqueue = [state](const std::shared_ptr<State::Node>& node) {
    {
      std::lock_guard lock(state->mutex);
      // Checked under the lock: `notify` sets the flag before it takes the list.
      if (!state->notified.load(std::memory_order_acquire)) {
        state->waiters.push(node);
        return;
      }
    }
    // The flag rose before the push, so the node is resumed here, unless its deadline or
    // cancellation claimed it first.
    if (node->try_claim()) node->resume({});
  };
  co_return co_await detail::suspend(std::move(node), std::move(enqueue), options);
}

}  // namespace tovrel::async
