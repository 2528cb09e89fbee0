// The one-shot shutdown trigger of a server, with the reason of the trigger that fired it.
// Copies share one state. `trigger` may be called from any thread or task at once: exactly
// one call fires it and stores its reason; the others change nothing and copy nothing.
// Waiting costs no thread; triggering never blocks on waiters (their resumptions are posted).
#pragma once

#include "runtime/async/notification.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::grpc_layer {

class ShutdownSignal {
 public:
  ShutdownSignal();

  // Fires the signal unless it already fired; true for the call that fired it.
  bool trigger(std::string_view reason) const;
  bool is_fired() const;
  // The reason given by the trigger that fired the signal; empty before.
  std::optional<std::string> reason() const;

  // Completes once the signal has fired (at once if it has): true; false only when the
  // waiting coroutine is cancelled first. The wait holds its own copy of the shared state,
  // so it may outlive this handle: hand `wait_owned()` to a server as its shutdown trigger.
  asio::awaitable<bool> wait() const;
  asio::awaitable<bool> wait_owned() const { return wait(); }

 private:
  struct State {
    std::atomic<bool> fired{false};
    std::mutex reason_mutex;
    std::optional<std::string> reason;
    async::Notification fired_notification;
  };
  static asio::awaitable<bool> wait_impl(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::grpc_layer
