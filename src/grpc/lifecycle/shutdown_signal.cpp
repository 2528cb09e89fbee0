/*
 * Implements the shared one-shot signal: an atomic flag picks the single winning trigger, which
 * stores its reason under the mutex and then raises the notification that every wait observes.
 */
#include "grpc/lifecycle/shutdown_signal.hpp"

namespace tovrel::grpc_layer {

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<State>()) {}

bool ShutdownSignal::trigger(std::string_view reason) const {
  // Only the first exchange sees false; later callers return here without touching the reason.
  if (state_->fired.exchange(true, std::memory_order_acq_rel)) return false;
  {
    std::lock_guard lock(state_->reason_mutex);
    state_->reason.emplace(reason);
  }
  state_->fired_notification.notify();
  return true;
}

bool ShutdownSignal::is_fired() const { return state_->fired.load(std::memory_order_acquire); }

std::optional<std::string> ShutdownSignal::reason() const {
  std::lock_guard lock(state_->reason_mutex);
  return state_->reason;
}

asio::awaitable<bool> ShutdownSignal::wait() const { return wait_impl(state_); }

// Taking the state by value keeps it alive in the coroutine frame for the whole wait.
asio::awaitable<bool> ShutdownSignal::wait_impl(std::shared_ptr<State> state) {
  auto waiting = state->fired_notification.wait();
  auto waited = co_await std::move(waiting);
  co_return waited.has_value();
}

}  // namespace tovrel::grpc_layer
