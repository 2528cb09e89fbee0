// A closable multi-producer, single-consumer channel, unbounded or bounded. Senders copy
// freely and may run on any thread; the receiver is one move-only handle with one receive at
// a time. The receiver sees `closed` once every sender is gone (or `close` was called) and
// the buffer is drained; senders see `closed` once the receiver is gone or closed. Messages
// are delivered in send order. Cost: one mutex section per message; a parked receiver or
// sender costs one posted resumption when woken.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/async/deadline.hpp"
#include "runtime/async/detail/wait_node.hpp"
#include "runtime/async/wait_error.hpp"

namespace tovrel::async {

// A failed send hands its message back.
template <typename T>
struct SendError {
  WaitError error;  // closed, full (try_send only), cancelled or timed_out
  T value;
  std::string to_string() const { return error.to_string(); }
};

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

namespace detail {

template <typename T>
struct ChannelState {
  using ReceiveResult = std::expected<T, WaitError>;
  using SendResult = std::expected<void, SendError<T>>;
  using ReceiveNode = WaitNode<ReceiveResult>;
  using SendNode = WaitNode<SendResult, std::optional<T>>;

  std::mutex mutex;
  std::deque<T> buffer;
  std::optional<std::size_t> capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // by the receiver
  std::shared_ptr<ReceiveNode> receive_waiter;
  WaitQueue<SendNode> send_waiters;

  bool accepting() const { return receiver_alive && !closed; }
  bool has_room() const { return !capacity || buffer.size() < *capacity; }

  // Under `mutex`: the parked receive, if it can still be answered.
  std::shared_ptr<ReceiveNode> claim_receiver() {
    auto node = std::move(receive_waiter);
    receive_waiter.reset();
    if (node && node->try_claim()) return node;
    return nullptr;
  }

  // Under `mutex`: moves queued senders' messages into the room the buffer now has.
  void admit_senders(std::vector<std::shared_ptr<SendNode>>& admitted) {
    while (has_room()) {
      auto node = send_waiters.pop_front();
      if (!node) break;
      if (!node->try_claim()) continue;
      buffer.push_back(std::move(*node->payload));
      node->payload.reset();
      admitted.push_back(std::move(node));
    }
  }
};

}  // namespace detail

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::optional<std::size_t> capacity = std::nullopt);

template <typename T>
class ChannelSender {
  using State = detail::ChannelState<T>;

 public:
  using Result = std::expected<void, SendError<T>>;

  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Never waits: `full` when a bounded channel has no room, `closed` when nobody receives.
  Result try_send(T value) const {
    if (!state_) return std::unexpected(SendError<T>{WaitError::Kind::closed, std::move(value)});
    std::shared_ptr<typename State::ReceiveNode> receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->accepting()) return std::unexpected(SendError<T>{WaitError::Kind::closed, std::move(value)});
      if (!state_->has_room() || state_->send_waiters.live_front()) {
        return std::unexpected(SendError<T>{WaitError::Kind::full, std::move(value)});
      }
      receiver = state_->claim_receiver();
      // A parked receiver means the buffer is empty: hand the message straight over.
      if (!receiver) {
        state_->buffer.push_back(std::move(value));
        return {};
      }
    }
    receiver->resume(std::move(value));
    return {};
  }

  // Waits for room in a bounded channel (in send order); an unbounded channel never waits.
  asio::awaitable<Result> send(T value) const { return send_impl(state_, std::move(value), {}); }
  asio::awaitable<Result> send_until(T value, Deadline deadline) const {
    return send_impl(state_, std::move(value), detail::WaitOptions{deadline});
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->accepting();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit ChannelSender(std::shared_ptr<State> state) : state_(std::move(state)) { ++state_->senders; }

  static asio::awaitable<Result> send_impl(std::shared_ptr<State> state, T value, detail::WaitOptions options) {
    if (!state) co_return std::unexpected(SendError<T>{WaitError::Kind::closed, std::move(value)});
    {
      std::shared_ptr<typename State::ReceiveNode> receiver;
      {
        std::unique_lock lock(state->mutex);
        if (!state->accepting()) co_return std::unexpected(SendError<T>{WaitError::Kind::closed, std::move(value)});
        if (state->has_room() && !state->send_waiters.live_front()) {
          receiver = state->claim_receiver();
          if (!receiver) {
            state->buffer.push_back(std::move(value));
            co_return Result{};
          }
        }
      }
      if (receiver) {
        receiver->resume(std::move(value));
        co_return Result{};
      }
    }
    auto registry = co_await detail::current_registry();
    auto node = std::make_shared<typename State::SendNode>(
        std::optional<T>(std::move(value)),
        [](WaitError::Kind kind, std::optional<T>& unsent) -> Result {
          return std::unexpected(SendError<T>{kind, std::move(*unsent)});
        },
        std::move(registry));
    // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto enqueue = [state](const std::shared_ptr<typename State::SendNode>& node) {
      std::shared_ptr<typename State::ReceiveNode> receiver;
      std::vector<std::shared_ptr<typename State::SendNode>> admitted;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->accepting()) {
          closed = true;
        } else {
          state->send_waiters.push(node);
          state->admit_senders(admitted);  // room may have opened since the fast path
          if (!admitted.empty()) receiver = state->claim_receiver();
          if (receiver) {
            T first = std::move(state->buffer.front());
            state->buffer.pop_front();
            state->admit_senders(admitted);
            receiver->resume(std::move(first));
          }
        }
      }
      if (closed && node->try_claim()) node->interrupt(WaitError::Kind::closed);
      for (auto& sent : admitted) sent->resume(Result{});
    };
    co_return co_await detail::suspend(std::move(node), std::move(enqueue), options);
  }

  void release() {
    auto state = std::move(state_);
    state_.reset();
    if (!state) return;
    std::shared_ptr<typename State::ReceiveNode> receiver;
    {
      std::lock_guard lock(state->mutex);
      if (--state->senders > 0) return;
      receiver = state->claim_receiver();  // parked only while the buffer is empty
    }
    if (receiver) receiver->resume(std::unexpected(WaitError::Kind::closed));
  }

  std::shared_ptr<State> state_;
};

template <typename T>
class ChannelReceiver {
  using State = detail::ChannelState<T>;

 public:
  using Result = std::expected<T, WaitError>;

  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      other.state_.reset();
    }
    return *this;
  }
  ~ChannelReceiver() { release(); }

  // The next message; `closed` once the channel is closed and drained; `cancelled`, or
  // `timed_out` for receive_until. A receive that ends without a message loses none.
  asio::awaitable<Result> receive() const { return receive_impl(state_, {}); }
  asio::awaitable<Result> receive_until(Deadline deadline) const {
    return receive_impl(state_, detail::WaitOptions{deadline});
  }
  asio::awaitable<Result> receive_for(Duration limit) const { return receive_until(deadline_after(limit)); }
  // Without waiting: `empty` while senders remain.
  Result try_receive() const {
    if (!state_) return std::unexpected(WaitError::Kind::closed);
    std::vector<std::shared_ptr<typename State::SendNode>> admitted;
    Result result = std::unexpected(WaitError::Kind::empty);
    {
      std::lock_guard lock(state_->mutex);
      result = take_locked(*state_, admitted);
    }
    for (auto& sent : admitted) sent->resume({});
    return result;
  }

  // Stops accepting messages; those already buffered can still be received.
  void close() {
    if (!state_) return;
    std::deque<std::shared_ptr<typename State::SendNode>> refused;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      refused = state_->send_waiters.take_all();
    }
    for (auto& node : refused) {
      if (node->try_claim()) node->interrupt(WaitError::Kind::closed);
    }
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit ChannelReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static Result take_locked(State& state, std::vector<std::shared_ptr<typename State::SendNode>>& admitted) {
    if (!state.buffer.empty()) {
      Result result(std::move(state.buffer.front()));
      state.buffer.pop_front();
      state.admit_senders(admitted);
      return result;
    }
    state.admit_senders(admitted);  // a zero-capacity moment cannot happen, but keep senders moving
    if (!state.buffer.empty()) {
      Result result(std::move(state.buffer.front()));
      state.buffer.pop_front();
      return result;
    }
    if (state.senders == 0 || state.closed) return std::unexpected(WaitError::Kind::closed);
    return std::unexpected(WaitError::Kind::empty);
  }

  static asio::awaitable<Result> receive_impl(std::shared_ptr<State> state, detail::WaitOptions options) {
    if (!state) co_return std::unexpected(WaitError::Kind::closed);
    {
      std::vector<std::shared_ptr<typename State::SendNode>> admitted;
      Result now = std::unexpected(WaitError::Kind::empty);
      {
        std::lock_guard lock(state->mutex);
        now = take_locked(*state, admitted);
      }
      for (auto& sent : admitted) sent->resume({});
      if (now || now.error() != WaitError::Kind::empty) co_return now;
    }
    auto registry = co_await detail::current_registry();
    auto node = std::make_shared<typename State::ReceiveNode>(
        std::monostate{}, [](WaitError::Kind kind, std::monostate&) -> Result { return std::unexpected(kind); },
        std::move(registry));
    // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto enqueue = [state](const std::shared_ptr<typename State::ReceiveNode>& node) {
      std::vector<std::shared_ptr<typename State::SendNode>> admitted;
      std::shared_ptr<typename State::ReceiveNode> previous;
      std::optional<Result> ready;
      {
        std::lock_guard lock(state->mutex);
        const bool answerable =
            !state->buffer.empty() || state->send_waiters.live_front() || state->senders == 0 || state->closed;
        if (answerable) {
          // Take a message only when this wait is still ours to answer.
          if (node->try_claim()) ready.emplace(take_locked(*state, admitted));
        } else {
          previous = std::move(state->receive_waiter);
          state->receive_waiter = node;
        }
      }
      if (previous && previous->try_claim()) previous->interrupt(WaitError::Kind::cancelled);
      for (auto& sent : admitted) sent->resume({});
      if (ready) node->resume(std::move(*ready));
    };
    co_return co_await detail::suspend(std::move(node), std::move(enqueue), options);
  }

  void release() {
    auto state = std::move(state_);
    state_.reset();
    if (!state) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::deque<std::shared_ptr<typename State::SendNode>> refused;
    {
      std::lock_guard lock(state->mutex);
      state->receiver_alive = false;
      dropped.swap(state->buffer);
      refused = state->send_waiters.take_all();
    }
    for (auto& node : refused) {
      if (node->try_claim()) node->interrupt(WaitError::Kind::closed);
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::optional<std::size_t> capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  // A bounded channel holds at least one message, so a send can always make progress.
  if (capacity) state->capacity = std::max<std::size_t>(*capacity, 1);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
  return make_channel<T>(std::nullopt);
}
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity);
}

}  // namespace tovrel::async
