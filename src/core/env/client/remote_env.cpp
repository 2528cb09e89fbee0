#include "core/env/client/remote_env.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <utility>

#include "core/env/client/remote_env_conversions.hpp"
#include "core/env/client/uuid_text.hpp"
#include "grpc/stream/unary_call.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"
#include "grpc/wire/leaves/leaves.hpp"

namespace tovrel::core {
namespace {

namespace env = pb::env_v1;
using grpc_layer::core_error_from_grpc;
using grpc_layer::GrpcError;

constexpr std::string_view shutdown_method = "/tovrel.env.v1.EnvService/Shutdown";

std::vector<bool> mask_flags(const wire::ByteVector& mask) {
  std::vector<bool> flags(mask.size());
  for (std::size_t lane = 0; lane < mask.size(); ++lane) flags[lane] = mask[lane] != 0;
  return flags;
}

std::optional<Metadata> infos_of(const std::optional<pb::spaces_v1::MetaMap>& infos) {
  if (!infos) return std::nullopt;
  return wire::meta_map_from_proto(*infos);
}

}  // namespace

std::uint64_t wire_timeout_ms(std::int64_t timeout_ms) noexcept {
  return timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0;
}

asio::awaitable<std::expected<RemoteEnv, CoreError>> RemoteEnv::connect(grpc_layer::SessionEndpoint endpoint,
                                                                        grpc_layer::AccessToken token) {
  std::string text = endpoint.to_text();
  grpc_layer::AccessToken client_token = token;
  auto connecting = grpc_layer::EnvClient::connect(std::move(text), std::move(client_token));
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(core_error_from_grpc(std::move(client.error())));
  auto handshaking = client->handshake();
  auto outcome = co_await std::move(handshaking);
  if (!outcome) co_return std::unexpected(core_error_from_grpc(std::move(outcome.error())));

  RemoteEnv remote;
  remote.offered_workflow_editions_ = outcome->offered_workflow_editions_copy();
  auto contract = wire::env_contract_from_proto(outcome->env_contract);
  if (!contract) {
    co_return std::unexpected(
        CoreError::internal(fmt::format("invalid spaces spec from remote env: {}", contract.error().to_string())));
  }
  if (auto checked = grpc_layer::check_remote_env_spec(*contract); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // A lane count no reply could carry would only make every later operation fail, after an
  // allocation sized by the peer.
  if (outcome->num_envs > max_remote_lanes) {
    co_return std::unexpected(CoreError::internal(
        fmt::format("remote env serves {} lanes, more than the {} a remote env supports", outcome->num_envs,
                    max_remote_lanes)));
  }
  remote.contract_ = std::move(*contract);
  remote.observation_space_ = std::make_shared<const SpaceSpec>(*remote.contract_.observation_space);
  remote.action_space_ = std::make_shared<const SpaceSpec>(*remote.contract_.action_space);
  remote.env_id_ = new_uuid_text();
  remote.num_envs_ = outcome->num_envs;
  remote.episode_ids_.assign(remote.num_envs_, std::string());
  remote.client_ = std::move(*client);
  remote.token_ = std::move(token);
  co_return remote;
}

asio::awaitable<std::expected<RemoteStepOutcome, CoreError>> RemoteEnv::step(std::vector<ValueTree> actions,
                                                                            std::int64_t timeout_ms) {
  if (!action_space_) {
    co_return std::unexpected(core_error_from_grpc(GrpcError(grpc_layer::SessionStateError::not_connected())));
  }
  if (actions.size() != num_envs_) co_return std::unexpected(action_count_error(num_envs_, actions.size()));
  auto encoded = wire::encode_space_value(std::span<const ValueTree>(actions), *action_space_);
  if (!encoded) co_return std::unexpected(protocol_internal_error(encoded.error()));

  env::StepRequest request;
  request.action = std::move(*encoded);
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  request.episode_ids = episode_ids_;
  auto stepping = client_.step(std::move(request));
  auto reply = co_await std::move(stepping);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  env::StepResponse& response = reply->reply;

  RemoteStepOutcome outcome;
  auto observations = wire::decode_space_value(response.observation, *observation_space_, num_envs_);
  if (!observations) co_return std::unexpected(protocol_internal_error(observations.error()));
  outcome.observations = std::move(*observations);
  outcome.terminated = mask_flags(response.terminated_mask);
  outcome.truncated = mask_flags(response.truncated_mask);
  auto episodes = episodes_from_wire(std::move(response.completed_episodes));
  if (!episodes) co_return std::unexpected(CoreError::internal(std::move(episodes.error())));
  outcome.completed_episodes = std::move(*episodes);

  if (outcome.observations.size() != num_envs_) {
    co_return std::unexpected(reply_count_error(outcome.observations.size(), "observations", num_envs_));
  }
  if (outcome.terminated.size() != num_envs_) {
    co_return std::unexpected(reply_count_error(outcome.terminated.size(), "terminated values", num_envs_));
  }
  if (outcome.truncated.size() != num_envs_) {
    co_return std::unexpected(reply_count_error(outcome.truncated.size(), "truncated values", num_envs_));
  }
  if (response.rewards.size() != num_envs_) {
    co_return std::unexpected(reply_count_error(response.rewards.size(), "rewards values", num_envs_));
  }
  outcome.rewards = std::move(response.rewards);
  outcome.infos = infos_of(response.infos);
  outcome.episode_ids = episode_ids_;
  outcome.timings = reply->timings;

  // Under NEXT_STEP the endpoint starts a finished lane's next episode on the following step
  // and names it with the id that step sends: each finished lane needs a new one now. A
  // record of an episode that a reset interrupted names an id the lane no longer runs; the
  // lane's current episode goes on under its own id.
  if (contract_.autoreset_mode == AutoresetMode::NextStep) {
    for (const EpisodeRecord& episode : outcome.completed_episodes) {
      const auto lane = static_cast<std::size_t>(episode.env_index);
      if (episode.env_index < 0 || lane >= episode_ids_.size()) continue;
      if (episode.episode_id == episode_ids_[lane]) episode_ids_[lane] = new_uuid_text();
    }
  }
  co_return outcome;
}

asio::awaitable<std::expected<RemoteResetOutcome, CoreError>> RemoteEnv::reset(std::vector<std::int64_t> seeds,
                                                                              std::optional<Metadata> options,
                                                                              std::vector<std::int32_t> env_indices,
                                                                              std::int64_t timeout_ms) {
  std::vector<std::uint32_t> lanes;
  lanes.reserve(env_indices.size());
  for (const std::int32_t index : env_indices) {
    if (index < 0) co_return std::unexpected(negative_lane_index_error(index));
    lanes.push_back(static_cast<std::uint32_t>(index));
  }

  // The new ids take effect before sending: the server names the new episodes with them even
  // when this call is abandoned or its reply fails a check.
  std::vector<std::string> fresh_ids;
  if (lanes.empty()) {
    fresh_ids.reserve(num_envs_);
    for (std::uint64_t lane = 0; lane < num_envs_; ++lane) fresh_ids.push_back(new_uuid_text());
    episode_ids_ = fresh_ids;
  } else {
    fresh_ids.reserve(lanes.size());
    for (const std::uint32_t lane : lanes) {
      fresh_ids.push_back(new_uuid_text());
      // A lane beyond the end keeps no id here; the server refuses the request.
      if (lane < episode_ids_.size()) episode_ids_[lane] = fresh_ids.back();
    }
  }

  env::ResetRequest request;
  request.seeds = std::move(seeds);
  if (options) request.options = wire::meta_map_to_proto(*options);
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  request.env_indices = lanes;
  request.episode_ids = std::move(fresh_ids);
  auto resetting = client_.reset(std::move(request));
  auto reply = co_await std::move(resetting);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  env::ResetResponse& response = reply->reply;

  // A reset that names lanes is answered for those lanes only, in the order named.
  const std::size_t expected = lanes.empty() ? num_envs_ : lanes.size();
  auto observations =
      lanes.empty() ? wire::decode_space_value(response.observation, *observation_space_, num_envs_)
                    : wire::decode_named_lanes(response.observation, *observation_space_, lanes, num_envs_);
  if (!observations) co_return std::unexpected(protocol_internal_error(observations.error()));
  if (observations->size() != expected) {
    co_return std::unexpected(reply_count_error(observations->size(), "observations", expected));
  }

  RemoteResetOutcome outcome;
  outcome.observations = std::move(*observations);
  outcome.infos = infos_of(response.infos);
  outcome.episode_ids = episode_ids_;
  outcome.timings = reply->timings;
  co_return outcome;
}

asio::awaitable<std::expected<std::optional<wire::ByteVector>, CoreError>> RemoteEnv::render(
    std::optional<std::int64_t> env_index, std::int64_t timeout_ms) {
  env::RenderRequest request;
  if (env_index) {
    if (*env_index < 0 || *env_index > std::numeric_limits<std::uint32_t>::max()) {
      co_return std::unexpected(CoreError::environment(grpc_layer::EnvironmentError{
          grpc_layer::EnvironmentErrorCode::InvalidAction,
          fmt::format("render: env_index {} must be a lane offset between 0 and {}", *env_index,
                      std::numeric_limits<std::uint32_t>::max()),
          false}));
    }
    request.env_indices.push_back(static_cast<std::uint32_t>(*env_index));
  }
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  auto rendering = client_.render(std::move(request));
  auto reply = co_await std::move(rendering);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  env::RenderResponse& response = reply->reply;
  const bool known_format = response.format == env::RenderFormat::RENDER_FORMAT_UNSPECIFIED ||
                            response.format == env::RenderFormat::RENDER_FORMAT_PNG;
  if (!response.frame || !known_format) co_return std::optional<wire::ByteVector>{};
  co_return std::optional<wire::ByteVector>(std::move(*response.frame));
}

asio::awaitable<std::expected<std::vector<EpisodeRecord>, CoreError>> RemoteEnv::close() {
  auto closing = client_.close_envs();
  auto reply = co_await std::move(closing);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  auto episodes = episodes_from_wire(std::move(reply->reply));
  if (!episodes) co_return std::unexpected(CoreError::internal(std::move(episodes.error())));
  co_return std::move(*episodes);
}

asio::awaitable<std::expected<RemoteShutdownOutcome, CoreError>> RemoteEnv::shutdown(std::string reason) {
  if (client_.state() == grpc_layer::ConnectionState::Closed) {
    co_return std::unexpected(core_error_from_grpc(GrpcError(grpc_layer::SessionStateError::not_connected())));
  }
  env::ShutdownRequest request;
  request.base.emplace();
  request.base->reason = std::move(reason);
  auto outgoing = grpc_layer::attach_token(token_, std::move(request));
  if (!outgoing) co_return std::unexpected(core_error_from_grpc(std::move(outgoing.error())));

  std::string method(shutdown_method);
  ::grpc::ByteBuffer body = grpc_layer::encode_to_byte_buffer(outgoing->message);
  auto calling =
      grpc_layer::unary_call(client_.channel(), std::move(method), std::move(outgoing->metadata), std::move(body));
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(core_error_from_grpc(grpc_layer::grpc_error_from_status(called.error())));
  auto response = grpc_layer::decode_message<env::ShutdownResponse>(called->message);
  if (!response) co_return std::unexpected(core_error_from_grpc(grpc_layer::grpc_error_from_status(response.error())));
  if (!response->base) co_return std::unexpected(CoreError::internal("shutdown response missing base"));

  if (response->base->accepted) client_.close_stream();
  co_return RemoteShutdownOutcome{response->base->accepted, std::move(response->base->message)};
}

}  // namespace tovrel::core
