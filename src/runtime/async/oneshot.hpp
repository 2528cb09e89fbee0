// One-shot reply: a sender that hands over exactly one value and a receiver that awaits it.
// `send` may run on any thread and never blocks (it posts the receiver's resumption to the
// receiver's own executor); dropping the sender unsent wakes the receiver with `closed`.
// One receive at a time. Cost: one shared allocation per pair, one mutex section per call.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async/deadline.hpp"
#include "runtime/async/detail/wait_node.hpp"
#include "runtime/async/wait_error.hpp"

namespace tovrel::async {

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

namespace detail {

template <typename T>
struct OneshotState {
  using Result = std::expected<T, WaitError>;
  using Node = WaitNode<Result>;

  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_alive = true;
  std::shared_ptr<Node> waiter;

  // Under `mutex`: takes the parked waiter if it can still be resumed.
  std::shared_ptr<Node> claim_waiter() {
    auto node = std::move(waiter);
    waiter.reset();
    if (node && node->try_claim()) return node;
    return nullptr;
  }
};

}  // namespace detail

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the value over; fails, giving the value back, when the receiver is gone or this
  // sender was already used.
  std::expected<void, T> send(T value) {
    auto state = std::move(state_);
    state_.reset();
    if (!state) return std::unexpected(std::move(value));
    std::shared_ptr<typename detail::OneshotState<T>::Node> node;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      if (!state->receiver_alive) return std::unexpected(std::move(value));
      node = state->claim_waiter();
      if (!node) {
        state->value.emplace(std::move(value));
        return {};
      }
    }
    node->resume_from_sender(std::move(value));
    return {};
  }

  // True while a receiver may still take the value.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    auto state = std::move(state_);
    state_.reset();
    if (!state) return;
    std::shared_ptr<typename detail::OneshotState<T>::Node> node;
    {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) return;
      state->sender_done = true;
      node = state->claim_waiter();
    }
    if (node) node->resume(std::unexpected(WaitError::Kind::closed));
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  using Result = std::expected<T, WaitError>;

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or `closed` when the sender went away unsent (or the value was already
  // taken), or `cancelled`. A cancelled receive loses nothing: a later receive still gets it.
  asio::awaitable<Result> receive() const { return receive_impl(state_, {}); }
  asio::awaitable<Result> receive_until(Deadline deadline) const {
    return receive_impl(state_, detail::WaitOptions{deadline});
  }
  asio::awaitable<Result> receive_for(Duration limit) const { return receive_until(deadline_after(limit)); }
  // As `receive`, but a value sent while this waits resumes the receiving coroutine right on
  // the sender's thread (when it runs on a plain io_context), up to its next suspension: one
  // thread hand-off less. The receiver's code up to there must not block and must be safe on
  // any thread.
  asio::awaitable<Result> receive_on_sender_thread() const {
    return receive_impl(state_, detail::WaitOptions{.resume_inline = true});
  }
  // Both: a value sent in time resumes the receiver on the sender's thread; the deadline
  // resumes it on its own executor.
  asio::awaitable<Result> receive_until_on_sender_thread(Deadline deadline) const {
    return receive_impl(state_, detail::WaitOptions{.deadline = deadline, .resume_inline = true});
  }

  // Without waiting: the value, `empty` while the sender may still send, or `closed`.
  Result try_receive() const {
    if (!state_) return std::unexpected(WaitError::Kind::closed);
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  using State = detail::OneshotState<T>;
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static Result take_locked(State& state) {
    if (state.value) {
      Result result(std::move(*state.value));
      state.value.reset();
      return result;
    }
    if (state.sender_done) return std::unexpected(WaitError::Kind::closed);
    return std::unexpected(WaitError::Kind::empty);
  }

  // Static with the state by value: the frame must not point into a receiver that moves.
  static asio::awaitable<Result> receive_impl(std::shared_ptr<State> state, detail::WaitOptions options) {
    if (!state) co_return std::unexpected(WaitError::Kind::closed);
    {
      std::lock_guard lock(state->mutex);
      auto ready = take_locked(*state);
      if (ready || ready.error() != WaitError::Kind::empty) co_return ready;
    }
    auto registry = co_await detail::current_registry();
    auto node = std::make_shared<typename State::Node>(
        std::monostate{}, [](WaitError::Kind kind, std::monostate&) -> Result { return std::unexpected(kind); },
        std::move(registry));
    // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto enqueue = [state](const std::shared_ptr<typename State::Node>& node) {
      std::shared_ptr<typename State::Node> previous;
      std::optional<Result> ready;
      {
        std::lock_guard lock(state->mutex);
        if (state->value || state->sender_done) {
          // Take the value only when this wait is still ours to answer.
          if (node->try_claim()) ready.emplace(take_locked(*state));
        } else {
          previous = std::move(state->waiter);
          state->waiter = node;
        }
      }
      // A second receive displaces the first, which ends as cancelled.
      if (previous && previous->try_claim()) previous->interrupt(WaitError::Kind::cancelled);
      if (ready) node->resume(std::move(*ready));
    };
    co_return co_await detail::suspend(std::move(node), std::move(enqueue), options);
  }

  void release() {
    auto state = std::move(state_);
    state_.reset();
    if (!state) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped = std::move(state->value);
    state->value.reset();
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tovrel::async
