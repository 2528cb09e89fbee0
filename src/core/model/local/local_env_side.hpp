// `LocalEnvSide`: the environment side of a local model run, a cheap handle onto one
// handshaken `EnvClient` connection. The runtime driver clones it for each lane group and
// moves a clone into each operation; clones share the connection, so their operations run
// concurrently over its Join stream. Each reset or step forwards the driver's request
// unchanged and returns the reply with the timings of that reply, or the driver's
// environment-failure error. No lock; no time limit on reset and step (the driver adds its
// own); the close at the end of a run bounds itself.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/model/local/runtime_env_failure.hpp"
#include "grpc/env/client/env_client.hpp"

namespace tovrel::core {

inline constexpr std::string_view env_reset_label = "env.reset";
inline constexpr std::string_view env_step_label = "env.step";

template <typename Reply>
using LocalEnvResult = std::expected<grpc_layer::TimedReply<Reply>, RuntimeEnvFailure>;

class LocalEnvSide {
 public:
  explicit LocalEnvSide(grpc_layer::EnvClient client) : client_(std::move(client)) {}

  // The returned operation owns what it needs: it may outlive this handle.
  asio::awaitable<LocalEnvResult<pb::env_v1::ResetResponse>> env_reset(pb::env_v1::ResetRequest request) const;
  asio::awaitable<LocalEnvResult<pb::env_v1::StepResponse>> env_step(pb::env_v1::StepRequest request) const;
  // Closes the endpoint's session and drops the final episodes it reports. Fails with
  // "deadline has elapsed" when no reply came within `timeout` (the close is then abandoned,
  // not cancelled), else with the client error's text.
  asio::awaitable<std::expected<void, std::string>> env_close(std::chrono::nanoseconds timeout) const;

  const grpc_layer::EnvClient& client() const { return client_; }

 private:
  grpc_layer::EnvClient client_;
};

}  // namespace tovrel::core
