// `VectorEndpoint`: the endpoint over one vectorized environment. Every environment call
// runs under one first-come-first-served asynchronous lock, held only for the call and the
// taking of its timing record; request decoding and action checks run before it, reply
// checks and encoding after it, so they overlap other operations' environment calls. Steps
// never name lanes (the whole vector moves in lockstep). Operations may be called from any
// thread of the server's loop while others are in flight.
#pragma once

#include <memory>
#include <vector>

#include "core/env/conformance_checker.hpp"
#include "grpc/env/server/env_endpoint.hpp"
#include "core/env/vector_env.hpp"
#include "runtime/async/async_mutex.hpp"

namespace tovrel::core {

class VectorEndpoint final : public grpc_layer::EnvEndpoint {
 public:
  // Copies the contract and the per-lane spaces and moves the environment behind the lock.
  // Without a checker, one is made from TOVREL_VALIDATION_POLICY.
  explicit VectorEndpoint(std::unique_ptr<VectorEnv> environment,
                          std::shared_ptr<const ConformanceChecker> checker = nullptr);

  const EnvContract& contract() const override { return contract_; }
  std::uint32_t num_envs() const override { return num_envs_; }
  bool supports_subset() const override { return false; }

  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::ResetResponse>> reset(pb::env_v1::ResetRequest request) const override;
  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::StepResponse>> step(pb::env_v1::StepRequest request) const override;
  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::RenderResponse>> render(pb::env_v1::RenderRequest request) const override;
  // Closes the environment; its final episodes are dropped (see close_with_final_episodes).
  asio::awaitable<std::expected<void, EnvFailure>> close() const override;
  // Closes the environment and returns the episodes it reported.
  asio::awaitable<std::expected<std::vector<pb::env_v1::EpisodeMetadata>, EnvFailure>> close_with_final_episodes()
      const;

  const ConformanceChecker& checker() const { return *checker_; }

 private:
  EnvContract contract_;
  SpaceSpec observation_space_;
  SpaceSpec action_space_;
  std::shared_ptr<const ConformanceChecker> checker_;
  std::uint32_t num_envs_;
  async::AsyncMutex lock_;
  // Touched only while `lock_` is held.
  std::unique_ptr<VectorEnv> environment_;
};

// Step refusal of a request that names lanes.
inline constexpr std::string_view lockstep_step_message =
    "this environment steps its whole vector in lockstep; a step naming lanes (StepRequest.env_indices) needs a "
    "lane endpoint";

}  // namespace tovrel::core
