// Serving a set of mounted services on a bound listener until a shutdown signal fires, then
// draining the calls in flight for at most the drain time-out before cancelling the rest. The
// one serve loop of the environment and model servers. Runs on the caller's executor. A serve
// whose drain ran out goes on until its last call has ended, holding the caller's event loop
// open meanwhile (`EventLoop::hold_open`).
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <vector>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/lifecycle/shutdown_signal.hpp"
#include "grpc/server/service_routes.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::grpc_layer {

// True for a TCP listener bound to an address other than loopback: reachable from elsewhere.
bool listens_off_loopback(const BoundListener& listener);

asio::awaitable<std::expected<void, ListenerError>> serve_services(BoundListener listener,
                                                                   std::vector<ServiceRoutes> services,
                                                                   ShutdownSignal signal,
                                                                   std::optional<async::Duration> drain_timeout);

}  // namespace tovrel::grpc_layer
