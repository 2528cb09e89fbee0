// `RemoteModel`: one environment route (lane 0, one observation per predict) driven against a
// served model over the model client's Join stream. It resolves the route at its first
// predict, tells the model of ended episodes before the next predict or at close, asks for one
// chunk of actions per predict request and hands the chunk out one action per call from a
// local queue, sends the observations seen while replaying as history frames when the model
// asked for them, and releases the route at close. Request ids name the route:
// "{env_id}:resolve_adapter", "{env_id}:predict:{n}", "{env_id}:reset_adapter:{n}",
// "{env_id}:release_adapter". Calls on one record run one at a time (the owner serialises
// them); nothing here has a timer of its own.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc/errors/core_error.hpp"
#include "grpc/model/client/model_client.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "runtime/async/deadline.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::core {

using grpc_layer::CoreError;

// "PyModelClient drives a single env, ..." for a lane count other than 0 and 1; 0 reads as 1.
std::expected<EnvContract, CoreError> require_single_env_contract(EnvContract contract);
// "remote-model-" and a random (version 4) UUID.
std::string new_remote_model_id();

// Set by an owner that stopped waiting for a call: the call's reply, when it comes, is
// dropped instead of filling the action queue.
using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;

class RemoteModel {
 public:
  // Checks the endpoint and the contract (both spaces, a single environment) before any
  // network activity, then connects, handshakes, opens the Join stream and picks the edition.
  // An empty token sends none; `attempts` hears of the failed connection attempts.
  static asio::awaitable<std::expected<RemoteModel, CoreError>> connect(
      std::string endpoint, EnvContract contract, grpc_layer::AccessToken token = {},
      std::shared_ptr<grpc_layer::ConnectAttempts> attempts = nullptr);

  // Local: a new episode (its id minted now) replaces the current one, which is queued as
  // ended; what is left of a chunk and any recorded history is dropped.
  void reset(std::optional<std::int64_t> seed);
  // Local: the actions left of the current chunk are dropped, so the next predict asks the
  // model again (its owner never acted on the predict that planned them).
  void drop_planned_actions() { replay_.clear(); }
  // The action for `observation` (lane 0). Fails with "call reset() before predict()" before
  // any episode, sending nothing. Every request it sends ends at `deadline` with a time-out
  // error, dropped where it stands (its late reply is dropped when it comes).
  asio::awaitable<std::expected<ValueTree, CoreError>> predict(ValueTree observation,
                                                               std::optional<async::Deadline> deadline = std::nullopt,
                                                               AbandonFlag abandoned = nullptr);
  // Reports the ended episodes and releases the route; nothing is sent when the route was
  // never resolved. The deadline as for predict.
  asio::awaitable<std::expected<void, CoreError>> close(std::optional<async::Deadline> deadline = std::nullopt);

  void set_execution_horizon(std::uint32_t horizon) { execution_horizon_ = horizon; }
  std::uint32_t execution_horizon() const { return execution_horizon_; }
  const std::string& model_id() const { return model_id_; }
  const std::string& env_id() const { return env_id_; }
  const std::string& address() const { return client_.endpoint(); }
  const std::string& selected_workflow_edition() const { return selected_workflow_edition_; }
  const EnvContract& contract() const { return contract_; }
  const std::shared_ptr<const SpaceSpec>& observation_space() const { return observation_space_; }
  const std::shared_ptr<const SpaceSpec>& action_space() const { return action_space_; }
  const std::optional<std::string>& episode_id() const { return episode_id_; }
  std::size_t queued_actions() const { return replay_.size(); }
  const grpc_layer::ModelClient& client() const { return client_; }

 private:
  explicit RemoteModel(grpc_layer::ModelClient client) : client_(std::move(client)) {}

  pb::model_v1::AdapterContext context(std::string request_id) const;
  std::expected<std::string, CoreError> numbered_request_id(std::string_view operation);
  pb::model_v1::EpisodeInfo episode_info() const;
  asio::awaitable<std::expected<void, CoreError>> resolve(std::optional<async::Deadline> deadline);
  asio::awaitable<std::expected<void, CoreError>> reset_adapter(std::optional<async::Deadline> deadline);

  grpc_layer::ModelClient client_;
  EnvContract contract_;
  std::string model_id_;
  std::string env_id_;
  std::string selected_workflow_edition_;
  std::shared_ptr<const SpaceSpec> observation_space_;
  std::shared_ptr<const SpaceSpec> action_space_;
  std::uint32_t execution_horizon_ = 1;
  std::optional<std::string> episode_id_;
  std::optional<std::int64_t> episode_seed_;
  std::vector<std::string> ended_episodes_;
  std::deque<ValueTree> replay_;
  std::vector<pb::model_v1::ObservationHistoryFrame> history_frames_;
  std::uint64_t request_seq_ = 0;
  std::uint64_t predict_count_ = 0;
  bool resolved_ = false;
  bool history_negotiated_ = false;
};

}  // namespace tovrel::core
