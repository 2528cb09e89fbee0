// The idle watchdog: triggers a server's shutdown signal with "idle timeout" once no request
// has been in progress for the idle time-out, or once every activity sender is gone. Servers
// wrap the handling of each request in an `ActivityGuard`, which sends begin on creation and
// end on destruction over an unbounded channel (senders never wait); with no watchdog the
// guards send nothing. Guards may live on any thread.
#pragma once

#include "grpc/lifecycle/shutdown_signal.hpp"
#include "runtime/async/channel.hpp"
#include "runtime/async/deadline.hpp"

#include <asio/any_io_executor.hpp>

#include <optional>

namespace tovrel::grpc_layer {

enum class Activity { begin, end };
using ActivitySender = async::ChannelSender<Activity>;

inline constexpr std::string_view idle_timeout_reason = "idle timeout";

// With no time-out: no watchdog, no sender. Otherwise starts the watchdog as a task on
// `executor` and returns the sender its guards use.
std::optional<ActivitySender> spawn_idle_watchdog(const asio::any_io_executor& executor,
                                                  std::optional<async::Duration> idle_timeout,
                                                  ShutdownSignal signal);

class ActivityGuard {
 public:
  explicit ActivityGuard(const std::optional<ActivitySender>& sender);
  ActivityGuard(ActivityGuard&& other) noexcept = default;
  ActivityGuard& operator=(ActivityGuard&&) = delete;
  ActivityGuard(const ActivityGuard&) = delete;
  ~ActivityGuard();

 private:
  std::optional<ActivitySender> sender_;
};

}  // namespace tovrel::grpc_layer
