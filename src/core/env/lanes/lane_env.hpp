// `LaneEnv`: the endpoint over several scalar environments, one per lane, each on a lane
// thread of its own. A reset or step sends every lane its command before awaiting any reply,
// so the lanes run in parallel, and gathers the replies in request order; operations may
// overlap freely (the endpoint holds no lock; commands to one lane run in sending order).
// Releasing the endpoint never waits: each lane finishes what it was sent and ends itself.
#pragma once

#include <memory>
#include <vector>

#include "core/env/conformance_checker.hpp"
#include "grpc/env/server/env_endpoint.hpp"
#include "core/env/lanes/lane_command.hpp"
#include "core/env/lanes/lane_queue_slot.hpp"
#include "core/env/lanes/scalar_env.hpp"

namespace tovrel::core {

class LaneEnv final : public grpc_layer::EnvEndpoint {
 public:
  // One lane per environment, numbered in list order. Refuses an empty list and any lane
  // whose contract differs from lane 0's (no thread is started then). The checker is made
  // from TOVREL_VALIDATION_POLICY until one is attached.
  static std::expected<std::shared_ptr<LaneEnv>, EnvServeError> create(
      std::vector<std::unique_ptr<ScalarEnv>> environments);
  ~LaneEnv() override;

  // Replaces the checker; only before the endpoint is served.
  void attach_checker(std::shared_ptr<const ConformanceChecker> checker);
  const ConformanceChecker& checker() const { return *checker_; }

  const EnvContract& contract() const override { return contract_; }
  std::uint32_t num_envs() const override { return static_cast<std::uint32_t>(lanes_.size()); }
  bool supports_subset() const override { return true; }
  // Every environment call runs on a lane thread; the endpoint itself only sends commands.
  bool calls_never_block() const override { return true; }
  // Idle lanes drive the serving server's queue: a request read by a lane's own thread runs
  // there, with no hand-off.
  void share_server_queue(const std::shared_ptr<grpc_layer::ServerQueue>& queue) const override;

  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::ResetResponse>> reset(pb::env_v1::ResetRequest request) const override;
  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::StepResponse>> step(pb::env_v1::StepRequest request) const override;
  // At most one lane (lane 0 when none is named); its environment renders sub-environment 0.
  asio::awaitable<grpc_layer::EndpointResult<pb::env_v1::RenderResponse>> render(pb::env_v1::RenderRequest request) const override;
  // Closes the lanes' environments one after the other, stopping at the first failure. The
  // lane threads keep running; later commands reach the closed environments.
  asio::awaitable<std::expected<void, EnvFailure>> close() const override;

 private:
  LaneEnv() = default;

  template <typename Command>
  std::expected<async::OneshotReceiver<LaneReply<typename Command::Result>>, EnvServeError> send_to_lane(
      std::size_t lane, Command command) const;

  EnvContract contract_;
  SpaceSpec observation_space_;
  SpaceSpec action_space_;
  std::vector<LaneSender> lanes_;
  std::vector<std::shared_ptr<LaneQueueSlot>> queue_slots_;  // one per lane
  std::shared_ptr<const ConformanceChecker> checker_;
};

// Lanes of one endpoint must agree on everything a client sees: lane count, id, spaces,
// metadata, render mode and autoreset mode. Floating-point values compare numerically, so a
// NaN bound or metadata number never matches.
bool contracts_match(const EnvContract& left, const EnvContract& right);

// The fixed texts of lane failures.
std::string lane_out_of_range_message(std::size_t lane, std::size_t lanes);
std::string lane_stopped_message(std::size_t lane);

}  // namespace tovrel::core
