// `VectorEndpoint`: the endpoint over one vectorized environment. The environment lives on
// a thread of its own ("tovrel-vector"), which runs every call into it, one at a time, in
// sending order, so an operation only hands its call over and waits: the caller's thread
// stays free, and a request's deadline can pass while the environment runs. While it waits
// for a call, the thread drives the serving server's completion queue (see `IdleLane`), so
// a request read there runs its call right after, on the same thread, and its reply is
// checked, encoded and written there too. Every environment call runs under one
// first-come-first-served asynchronous lock, held only for the call and the taking of its
// timing record. Request decoding and action checks run before it; reply checks and encoding
// run after it, on the environment's thread (carrying a request on there saves a thread
// hand-off per call), so the next call waits behind them. Steps never name
// lanes (the whole vector moves in lockstep). Operations may be called from any thread
// while others are in flight. Releasing the endpoint never waits: the thread finishes what
// it was sent, releases the environment and ends.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/env/conformance_checker.hpp"
#include "core/env/lanes/lane_queue_slot.hpp"
#include "grpc/env/server/env_endpoint.hpp"
#include "core/env/vector_env.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/channel.hpp"

namespace tovrel::core {

class VectorEndpoint final : public grpc_layer::EnvEndpoint {
 public:
  // Copies the contract and the per-lane spaces and moves the environment behind the lock.
  // Without a checker, one is made from TOVREL_VALIDATION_POLICY.
  // Starts the environment's thread; throws std::system_error when the system refuses it.
  explicit VectorEndpoint(std::unique_ptr<VectorEnv> environment,
                          std::shared_ptr<const ConformanceChecker> checker = nullptr);
  ~VectorEndpoint() override;

  const EnvContract& contract() const override { return contract_; }
  std::uint32_t num_envs() const override { return num_envs_; }
  bool supports_subset() const override { return false; }
  // Every environment call runs on the environment's thread; the endpoint only hands it over.
  bool calls_never_block() const override { return true; }
  // The environment's thread drives the serving server's queue while it waits for a call.
  void share_server_queue(const std::shared_ptr<grpc_layer::ServerQueue>& queue) const override;

  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::ResetResponse>> reset(pb::env_v1::ResetRequest request) const override;
  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::StepResponse>> step(pb::env_v1::StepRequest request) const override;
  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::RenderResponse>> render(pb::env_v1::RenderRequest request) const override;
  // Closes the environment; its final episodes are dropped (see close_with_final_episodes).
  asio::awaitable<std::expected<void, EnvFailure>> close() const override;
  // Closes the environment and returns the episodes it reported.
  asio::awaitable<std::expected<std::vector<pb::env_v1::EpisodeMetadata>, EnvFailure>> close_with_final_episodes()
      const;

  const ConformanceChecker& checker() const { return *checker_; }

  // One call into the environment, run on its thread.
  using Call = std::move_only_function<asio::awaitable<void>(VectorEnv&)>;

 private:
  // Runs `call` on the environment's thread and yields its result with the environment's
  // timing record of it; the caller resumes on that thread.
  template <typename T, typename Invoke>
  asio::awaitable<std::expected<std::pair<T, grpc_layer::EndpointTimings>, EnvServeError>> on_environment_thread(
      Invoke invoke) const;

  EnvContract contract_;
  SpaceSpec observation_space_;
  SpaceSpec action_space_;
  std::shared_ptr<const ConformanceChecker> checker_;
  std::uint32_t num_envs_;
  async::AsyncMutex lock_;  // held for each call and the taking of its timing record
  std::shared_ptr<LaneQueueSlot> queue_slot_;
  async::ChannelSender<Call> calls_;  // the environment's thread serves them in order
};

// Step refusal of a request that names lanes.
inline constexpr std::string_view lockstep_step_message =
    "this environment steps its whole vector in lockstep; a step naming lanes (StepRequest.env_indices) needs a "
    "lane endpoint";

}  // namespace tovrel::core
