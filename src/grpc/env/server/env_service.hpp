// The EnvService wrapper: routes "/tovrel.env.v1.EnvService/{Handshake,Join,Shutdown}" to a
// shared `EnvServer`, with messages up to 256 MiB each way and no compression, and serves it
// as the only service of a server. Building is pure; serving runs on the caller's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/env/server/env_server.hpp"
#include "grpc/server/server.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::string_view env_service_name = "tovrel.env.v1.EnvService";

ServiceRoutes build_env_service(std::shared_ptr<EnvServer> server);

// Warns (target `tovrel_grpc::env::server`) when a TCP listener on a non-loopback address
// serves without a token: anyone who can reach the port may drive the environment.
void warn_if_exposed_without_token(const BoundListener& listener, bool token_required);

// Mounts the EnvService alone (no health service) on `listener` and serves until the
// server's shutdown signal fires, then drains the calls in flight for at most
// `drain_timeout` before cancelling the rest. The endpoint is not closed here: that is the
// owner's job once this returns.
asio::awaitable<std::expected<void, ListenerError>> serve_env_server(
    BoundListener listener, std::shared_ptr<EnvServer> server, std::optional<async::Duration> drain_timeout);

}  // namespace tovrel::grpc_layer
