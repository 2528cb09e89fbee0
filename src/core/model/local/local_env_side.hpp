// `LocalEnvSide`: the environment side of a local model run, a cheap handle onto one
// handshaken `EnvClient` connection. The runtime driver clones it for each lane group and
// moves a clone into each operation; clones share the connection, so their operations run
// concurrently over its Join stream. Each reset or step forwards the driver's request
// unchanged and returns the reply with the timings of that reply, or the driver's
// environment-failure error. No lock; no time limit (the driver adds its own).
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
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

  const grpc_layer::EnvClient& client() const { return client_; }

 private:
  grpc_layer::EnvClient client_;
};

}  // namespace tovrel::core
