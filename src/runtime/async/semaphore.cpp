/*
 * Implements the counting semaphore over a shared State that holds a mutex, the free permit count,
 * a closed flag and a FIFO queue of wait nodes. An acquire first tries try_take. If that reports
 * empty, it queues a node and suspends. give_back and enqueue then hand permits to the head
 * waiters whose requests fit, in queue order, and resume them outside the mutex. Each woken waiter
 * gets a Permit that returns its count through give_back when released. close marks the state and
 * interrupts every queued waiter with closed.
 */
#include "runtime/async/semaphore.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace tovrel::async {

namespace {
// The count a waiter asked for, plus a weak reference to the state. The node sits in the state's
// own queue, so a strong reference here would form a cycle.
struct Request {
  std::size_t count;
  // A waiter that gives up may unblock the smaller requests queued behind it.
  std::weak_ptr<void> state;
};
}  // namespace

// Shared by the Semaphore and every Permit it hands out, so a Permit can still return its count
// after the Semaphore object is gone.
struct Semaphore::State {
  using Node = detail::WaitNode<Result, Request>;
  std::mutex mutex;
  // Free permits. They are reduced only by try_take and take_satisfied, both under the mutex, and
  // give_back caps them at SIZE_MAX.
  std::size_t available = 0;
  // Set once by close and never cleared; try_take and enqueue both check it under the mutex.
  bool closed = false;
  detail::WaitQueue<Node> waiters;

  // Under `mutex`: every waiter at the head whose request now fits, in order.
  std::vector<std::shared_ptr<Node>> take_satisfied() {
    std::vector<std::shared_ptr<Node>> woken;
    // The loop stops at the first live head whose request exceeds the free count, so a large
    // request is never overtaken: with 3 free and a head asking 5, a waiter behind it asking 1
    // stays queued.
    while (auto* head = waiters.live_front()) {
      if (head->payload.count > available) break;
      auto node = waiters.pop_front();
      // A node whose try_claim fails is still popped, but no permits are charged for it.
      if (node->try_claim()) {
        available -= node->payload.count;
        woken.push_back(std::move(node));
      }
    }
    return woken;
  }
};

// The source is left with no state and a count of 0, so its destructor gives nothing back.
Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {
  other.state_.reset();
}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permits this object already held go back before it takes over the other's.
    release();
    state_ = std::move(other.state_);
    other.state_.reset();
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  // Moving the state out first means a second release, or the destructor after an explicit
  // release, finds no state and does nothing.
  auto state = std::move(state_);
  state_.reset();
  if (state && count_ > 0) Semaphore::give_back(state, count_);
  count_ = 0;
}

void Semaphore::Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

// Any permits that give_back hands out have already been deducted in take_satisfied. Each resumed
// node receives a Permit of exactly the count it asked for, and the resume happens after the lock
// is dropped.
void Semaphore::give_back(const std::shared_ptr<State>& state, std::size_t count) {
  std::vector<std::shared_ptr<State::Node>> woken;
  {
    std::lock_guard lock(state->mutex);
    // Saturate rather than wrap: permits beyond SIZE_MAX cannot be told apart anyway.
    state->available = count > SIZE_MAX - state->available ? SIZE_MAX : state->available + count;
    woken = state->take_satisfied();
  }
  for (auto& node : woken) node->resume(Permit(state, node->payload.count));
}

void Semaphore::add_permits(std::size_t count) { give_back(state_, count); }

// Waiters are removed under the mutex and interrupted after it is released. A node whose try_claim
// fails is skipped.
void Semaphore::close() {
  std::deque<std::shared_ptr<State::Node>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    waiters = state_->waiters.take_all();
  }
  for (auto& node : waiters) {
    if (node->try_claim()) node->interrupt(WaitError::Kind::closed);
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

// A live queued waiter makes this report empty even when count would fit, so non-waiting takers
// never jump the queue. A count of 0 succeeds when nobody waits and yields a Permit whose release
// does nothing.
Semaphore::Result Semaphore::try_take(const std::shared_ptr<State>& state, std::size_t count) {
  std::lock_guard lock(state->mutex);
  if (state->closed) return std::unexpected(WaitError::Kind::closed);
  if (state->waiters.live_front() || state->available < count) return std::unexpected(WaitError::Kind::empty);
  state->available -= count;
  return Permit(state, count);
}

Semaphore::Result Semaphore::try_acquire(std::size_t count) const { return try_take(state_, count); }

asio::awaitable<Semaphore::Result> Semaphore::acquire(std::size_t count) const {
  return acquire_impl(state_, count, {});
}

asio::awaitable<Semaphore::Result> Semaphore::acquire_until(Deadline deadline, std::size_t count) const {
  return acquire_impl(state_, count, detail::WaitOptions{deadline});
}

asio::awaitable<Semaphore::Result> Semaphore::acquire_impl(std::shared_ptr<State> state, std::size_t count,
                                                           detail::WaitOptions options) {
  {
    auto now = try_take(state, count);
    // Only empty leads on to waiting; both success and closed are returned at once.
    if (now || now.error() != WaitError::Kind::empty) co_return now;
  }
  auto registry = co_await detail::current_registry();
  auto node = std::make_shared<State::Node>(
      Request{count, state},
      [](WaitError::Kind kind, Request& request) -> Result {
        // When the wait is interrupted, give_back with 0 adds nothing but re-runs take_satisfied
        // for the requests behind this one. If the state is already gone, nothing is done.
        if (auto held = std::static_pointer_cast<State>(request.state.lock())) give_back(held, 0);
        return std::unexpected(kind);
      },
      std::move(registry));
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto enqueue = [state](const std::shared_ptr<State::Node>& node) {
    std::vector<std::shared_ptr<State::Node>> woken;
    bool closed = false;
    {
      std::lock_guard lock(state->mutex);
      // Checked again because close may have run between try_take and this enqueue.
      if (state->closed) {
        closed = true;
      } else {
        state->waiters.push(node);
        // Permits may have come back since try_take, so the node just queued may be satisfied
        // right here.
        woken = state->take_satisfied();
      }
    }
    if (closed && node->try_claim()) node->interrupt(WaitError::Kind::closed);
    for (auto& ready : woken) ready->resume(Permit(state, ready->payload.count));
  };
  co_return co_await detail::suspend(std::move(node), std::move(enqueue), options);
}

}  // namespace tovrel::async
