#include "grpc/lifecycle/idle_watchdog.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdint>
#include <limits>

namespace tovrel::grpc_layer {

namespace {

asio::awaitable<void> watch(async::ChannelReceiver<Activity> activity, async::Duration idle_timeout,
                            ShutdownSignal signal) {
  std::uint64_t in_flight = 0;
  auto deadline = async::deadline_after(idle_timeout);
  for (;;) {
    // Only idle time counts: while a request is in progress there is no deadline at all.
    auto receiving = in_flight > 0 ? activity.receive() : activity.receive_until(deadline);
    auto message = co_await std::move(receiving);
    if (!message) {
      // Timed out, or every sender is gone: either way the server has nothing left to do.
      if (message.error() != async::WaitError::Kind::cancelled) signal.trigger(idle_timeout_reason);
      co_return;
    }
    if (*message == Activity::begin) {
      if (in_flight < std::numeric_limits<std::uint64_t>::max()) ++in_flight;
    } else if (in_flight > 0) {
      --in_flight;
    }
    if (in_flight == 0) deadline = async::deadline_after(idle_timeout);
    // Another trigger already ended the server; a watchdog kept alive now would only hold
    // the runtime busy until its deadline.
    if (signal.is_fired()) co_return;
  }
}

}  // namespace

std::optional<ActivitySender> spawn_idle_watchdog(const asio::any_io_executor& executor,
                                                  std::optional<async::Duration> idle_timeout,
                                                  ShutdownSignal signal) {
  if (!idle_timeout) return std::nullopt;
  auto [sender, receiver] = async::make_unbounded_channel<Activity>();
  asio::co_spawn(executor, watch(std::move(receiver), *idle_timeout, std::move(signal)), asio::detached);
  return std::move(sender);
}

ActivityGuard::ActivityGuard(const std::optional<ActivitySender>& sender) : sender_(sender) {
  // A send to a watchdog that has ended is dropped without error.
  if (sender_) (void)sender_->try_send(Activity::begin);
}

ActivityGuard::~ActivityGuard() {
  if (sender_ && *sender_) (void)sender_->try_send(Activity::end);
}

}  // namespace tovrel::grpc_layer
