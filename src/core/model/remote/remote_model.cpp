/*
 * A single-env model client that talks to a model server over its Join stream.
 * `RemoteModel::connect` checks the endpoint and contract, handshakes, negotiates a workflow
 * edition and gives the model fresh model and env ids. Every request goes through `send`, which
 * validates the adapter context (and for predicts the episode list), makes one round trip, records
 * the reply's timings and unwraps the expected reply arm. The episode methods share state: `reset`
 * starts an episode and queues the previous id as ended; `predict` resolves the adapter on first
 * use, reports ended episodes, then replays a buffered action from the last chunk or asks for a
 * new one; `close` reports the last episode and releases the adapter.
 */
#include "core/model/remote/remote_model.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <variant>

#include "base/checked.hpp"
#include "base/unicode.hpp"
#include "base/uuid_text.hpp"
#include "core/env/client/client.hpp"
#include "grpc/client/client.hpp"
#include "grpc/model/errors/model_error_mapping.hpp"
#include "grpc/protocol/floor.hpp"
#include "grpc/protocol/workflow_edition.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "grpc/wire/leaves/leaf_decoder.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"

namespace tovrel::core {
namespace {

using grpc_layer::GrpcError;
using grpc_layer::ModelFailure;
using grpc_layer::ProtocolError;
using namespace pb::model_v1;

// The reason text sent with every release request.
constexpr std::string_view release_reason = "remote model session complete";

CoreError from_grpc(GrpcError error) { return grpc_layer::core_error_from_grpc(std::move(error)); }

std::string reply_kind_debug(const JoinResponse& reply) {
  // An empty reply kind prints as "None"; any arm prints wrapped as "Some(...)", for protocol
  // error messages.
  if (std::holds_alternative<std::monostate>(reply.kind)) return "None";
  return "Some(" + to_debug_string(reply.kind) + ")";
}

// The reply's arm when it is `Expected`; an error reply or another arm is the failure.
template <typename Expected>
std::expected<Expected, CoreError> expect_reply(JoinResponse reply, std::string_view expected_name) {
  if (auto* wanted = std::get_if<Expected>(&reply.kind)) return std::move(*wanted);
  // A ModelError reply goes through the model-failure mapping; any other arm becomes a protocol
  // error naming the expected and the received kind.
  if (auto* error = std::get_if<ModelError>(&reply.kind)) {
    return std::unexpected(from_grpc(GrpcError(grpc_layer::model_failure_from_model_error(std::move(*error)))));
  }
  return std::unexpected(
      from_grpc(GrpcError(ProtocolError::unexpected_message(std::string(expected_name), reply_kind_debug(reply)))));
}

// Checks in order that the context is present, its env_id is non-empty and its request_id is
// non-empty; the first that fails is returned as a decode error.
std::expected<void, GrpcError> validate_adapter_context(const std::optional<AdapterContext>& context,
                                                        std::string_view operation) {
  if (!context) return std::unexpected(GrpcError(ProtocolError::decode_error(fmt::format("{} missing adapter context", operation))));
  if (context->env_id.empty()) return std::unexpected(GrpcError(ProtocolError::decode_error("model env_id is empty")));
  if (context->request_id.empty()) {
    return std::unexpected(GrpcError(ProtocolError::decode_error("model request_id is empty")));
  }
  return {};
}

std::expected<void, GrpcError> validate_predict_request(const PredictRequest& request) {
  if (auto checked = validate_adapter_context(request.context, "predict"); !checked) return checked;
  // A predict must name at least one episode.
  if (request.episode_info.empty()) {
    return std::unexpected(GrpcError(ProtocolError::decode_error("model predict must include at least one episode_id")));
  }
  for (std::size_t index = 0; index < request.episode_info.size(); ++index) {
    const std::string& id = request.episode_info[index].episode_id;
    // The message names the index of the empty id.
    if (id.empty()) {
      return std::unexpected(
          GrpcError(ProtocolError::decode_error(fmt::format("model predict episode_info[{}].episode_id is empty", index))));
    }
    // Each id is compared with every earlier one: ids ["a", "b", "a"] fail at index 2, naming "a".
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (request.episode_info[earlier].episode_id == id) {
        return std::unexpected(
            GrpcError(ProtocolError::decode_error(fmt::format("model predict has duplicate episode_id {}", unicode::quoted(id)))));
      }
    }
  }
  return {};
}

// The common send path: check, send on the Join stream, record the reply's timings, and keep
// the reply when it is of the expected kind.
template <typename Expected, typename Request>
asio::awaitable<std::expected<Expected, CoreError>> send(const grpc_layer::ModelClient& client, Request request,
                                                          std::string_view expected_name,
                                                          std::optional<async::Deadline> deadline) {
  // The check is chosen at compile time by request type; any type other than the three named falls
  // to the release-request check.
  std::expected<void, GrpcError> checked;
  if constexpr (std::is_same_v<Request, PredictRequest>) {
    checked = validate_predict_request(request);
  } else if constexpr (std::is_same_v<Request, ResolveAdapterRequest>) {
    checked = validate_adapter_context(request.context, "resolve_adapter");
  } else if constexpr (std::is_same_v<Request, ResetAdapterRequest>) {
    checked = validate_adapter_context(request.context, "reset_adapter");
  } else {
    checked = validate_adapter_context(request.context, "release_adapter");
  }
  if (!checked) co_return std::unexpected(from_grpc(std::move(checked.error())));
  JoinRequest message;
  // Validation above guarantees the context is present, so its request id is copied onto the Join
  // message before the request itself is moved in.
  message.request_id = request.context->request_id;
  message.kind = std::move(request);
  auto reply = co_await client.round_trip(std::move(message), deadline);
  if (!reply) co_return std::unexpected(from_grpc(std::move(reply.error())));
  // Timings are recorded for any reply that arrives, an error reply included, before its arm is
  // checked.
  client.record_timings(*reply);
  co_return expect_reply<Expected>(std::move(*reply), expected_name);
}

}  // namespace

std::expected<EnvContract, CoreError> require_single_env_contract(EnvContract contract) {
  // A count of 0 is taken as 1; any other count than 1 is refused, e.g. 4 fails while 0 and 1
  // pass.
  if (contract.num_envs == 0) contract.num_envs = 1;
  if (contract.num_envs != 1) {
    return std::unexpected(CoreError::internal(
        fmt::format("PyModelClient drives a single env, but the env contract reports num_envs={}; use num_envs=1 (this "
                    "client sends one observation per predict on lane 0)",
                    contract.num_envs)));
  }
  return contract;
}

std::string new_remote_model_id() { return "remote-model-" + new_random_uuid_text(); }

asio::awaitable<std::expected<RemoteModel, CoreError>> RemoteModel::connect(
    std::string endpoint, EnvContract contract, grpc_layer::AccessToken token,
    std::shared_ptr<grpc_layer::ConnectAttempts> attempts) {
  // Parsing, the two space checks, the single-env check and the address normalization all happen
  // before any connection is made.
  auto parsed = grpc_layer::parse_session_endpoint(endpoint);
  if (!parsed) co_return std::unexpected(from_grpc(std::move(parsed.error())));
  if (!contract.observation_space) co_return std::unexpected(CoreError::internal("env contract missing observation_space"));
  if (!contract.action_space) co_return std::unexpected(CoreError::internal("env contract missing action_space"));
  auto single = require_single_env_contract(std::move(contract));
  if (!single) co_return std::unexpected(std::move(single.error()));
  // Refused before any network activity.
  if (auto normalized = grpc_layer::normalize_model_endpoint(parsed->address); !normalized) {
    co_return std::unexpected(from_grpc(std::move(normalized.error())));
  }

  auto client = co_await grpc_layer::ModelClient::connect(parsed->address, std::move(token), std::move(attempts));
  if (!client) co_return std::unexpected(from_grpc(std::move(client.error())));
  auto handshaken = co_await client->handshake();
  if (!handshaken) co_return std::unexpected(from_grpc(std::move(handshaken.error())));
  // The edition is negotiated between this side's supported list and what the server offered; its
  // session value is later sent with the resolve request.
  const std::vector<std::string> ours = grpc_layer::supported_workflow_editions();
  auto edition = grpc_layer::negotiate_session_edition(ours, client->offered_workflow_editions());
  // The client goes with the failure, and with it the Join stream.
  if (!edition) co_return std::unexpected(from_grpc(std::move(edition.error())));

  RemoteModel model(std::move(*client));
  // The spaces are copied into shared constants before the contract is moved into the model.
  model.observation_space_ = std::make_shared<const SpaceSpec>(*single->observation_space);
  model.action_space_ = std::make_shared<const SpaceSpec>(*single->action_space);
  model.contract_ = std::move(*single);
  model.selected_workflow_edition_ = std::move(edition->session);
  // The env id made here prefixes every numbered request id of this model.
  model.model_id_ = new_remote_model_id();
  model.env_id_ = new_uuid_text();
  co_return std::move(model);
}

void RemoteModel::reset(std::optional<std::int64_t> seed) {
  // The previous episode's id is queued for the next `reset_adapter`; the first reset queues
  // nothing.
  if (episode_id_) ended_episodes_.push_back(std::move(*episode_id_));
  episode_id_ = new_uuid_text();
  episode_seed_ = seed;
  // Buffered actions and pending history frames are dropped, so a new episode never receives
  // actions planned for the old one.
  replay_.clear();
  history_frames_.clear();
}

AdapterContext RemoteModel::context(std::string request_id) const {
  return AdapterContext{model_id_, env_id_, std::move(request_id)};
}

std::expected<std::string, CoreError> RemoteModel::numbered_request_id(std::string_view operation) {
  // The sequence is raised before use, so the first id ends in ":1", e.g. env "E" and "predict"
  // give "E:predict:1"; at the top of the range an error returns and the sequence stays as it was.
  auto next = checked_add<std::uint64_t>(request_seq_, 1);
  if (!next) return std::unexpected(CoreError::internal("request sequence overflow"));
  request_seq_ = *next;
  return fmt::format("{}:{}:{}", env_id_, operation, request_seq_);
}

// Outside an episode the id is empty; `predict` refuses to run before `reset`, so a predict never
// carries it.
EpisodeInfo RemoteModel::episode_info() const { return EpisodeInfo{episode_id_.value_or(""), episode_seed_}; }

asio::awaitable<std::expected<void, CoreError>> RemoteModel::resolve(std::optional<async::Deadline> deadline) {
  ResolveAdapterRequest request;
  // The resolve request id is fixed per env, not numbered.
  request.context = context(fmt::format("{}:resolve_adapter", env_id_));
  request.env_spec = wire::env_spec_to_proto(contract_);
  request.selected_workflow_edition = selected_workflow_edition_;
  request.execution_horizon = execution_horizon_;
  request.delivers_history = true;
  auto resolved = co_await send<ResolveAdapterResponse>(client_, std::move(request), "ResolveAdapterResponse", deadline);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Set only on success, so a failed resolve is tried again by the next predict.
  resolved_ = true;
  history_negotiated_ = resolved->history.has_value();
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<void, CoreError>> RemoteModel::reset_adapter(std::optional<async::Deadline> deadline) {
  // Sends nothing when no episode has ended since the last report.
  if (ended_episodes_.empty()) co_return std::expected<void, CoreError>{};
  auto request_id = numbered_request_id("reset_adapter");
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  ResetAdapterRequest request;
  request.context = context(std::move(*request_id));
  // Every queued id is handed over and the queue is left empty.
  request.episode_ids = std::exchange(ended_episodes_, {});
  auto done = co_await send<ResetAdapterResponse>(client_, std::move(request), "ResetAdapterResponse", deadline);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, CoreError>{};
}

asio::awaitable<std::expected<ValueTree, CoreError>> RemoteModel::predict(ValueTree observation,
                                                                          std::optional<async::Deadline> deadline,
                                                                          AbandonFlag abandoned) {
  if (!episode_id_) co_return std::unexpected(CoreError::internal("call reset() before predict()"));
  if (!resolved_) {
    auto resolved = co_await resolve(deadline);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  }
  // Ended episodes are reported before every predict, including those answered from the replay
  // buffer.
  if (auto reported = co_await reset_adapter(deadline); !reported) co_return std::unexpected(std::move(reported.error()));

  // The step counts predicts across the model's whole life, since `reset` does not clear
  // `predict_count_`.
  const auto step = predict_count_;
  auto counted = checked_add<std::uint64_t>(predict_count_, 1);
  if (!counted) co_return std::unexpected(CoreError::internal("predict count overflow"));
  predict_count_ = *counted;

  auto encode = [&]() -> std::expected<pb::spaces_v1::SpaceValue, CoreError> {
    auto encoded = wire::encode_space_value(std::span<const ValueTree>(&observation, 1), *observation_space_);
    if (!encoded) return std::unexpected(protocol_internal_error(encoded.error()));
    return std::move(*encoded);
  };

  // A replayed action needs no round trip; with history negotiated the observation is kept as a
  // history frame with its step. Example: a chunk of 4 actions answers this predict and the next
  // three, and the fifth predict sends those three frames as history.
  if (!replay_.empty()) {
    if (history_negotiated_) {
      auto encoded = encode();
      if (!encoded) co_return std::unexpected(std::move(encoded.error()));
      history_frames_.push_back(
          ObservationHistoryFrame{std::move(*encoded), {episode_info()}, static_cast<std::int64_t>(step)});
    }
    ValueTree action = std::move(replay_.front());
    replay_.pop_front();
    co_return std::move(action);
  }

  auto encoded = encode();
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto request_id = numbered_request_id("predict");
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  PredictRequest request;
  request.context = context(std::move(*request_id));
  request.observation = std::move(*encoded);
  request.episode_info = {episode_info()};
  // All history frames gathered during replay go with this request and the buffer is emptied; the
  // step is sent only when history was negotiated.
  request.history = std::exchange(history_frames_, {});
  if (history_negotiated_) request.step = static_cast<std::int64_t>(step);
  auto reply = co_await send<PredictResponse>(client_, std::move(request), "PredictResponse", deadline);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The owner stopped waiting (an interrupt): this chunk was planned for an observation it no
  // longer acts on.
  if (abandoned && abandoned->load(std::memory_order_acquire)) {
    co_return std::unexpected(CoreError::internal("predict abandoned by its caller"));
  }
  // An empty action list is refused, since this predict must return one action.
  if (reply->actions.empty()) co_return std::unexpected(CoreError::internal("predict returned no actions for a single-env route"));

  // The whole chunk decodes before any of it is queued: a chunk with one bad action is refused whole.
  std::vector<ValueTree> chunk;
  chunk.reserve(reply->actions.size());
  for (const auto& action : reply->actions) {
    auto decoded = wire::decode_space_value(action, *action_space_, 1);
    if (!decoded) co_return std::unexpected(protocol_internal_error(decoded.error()));
    // The action space is decoded for one env, so each frame must yield exactly one value.
    if (decoded->size() != 1) {
      co_return std::unexpected(CoreError::internal(
          fmt::format("predict frame decoded to {} actions for a single-env route", decoded->size())));
    }
    chunk.push_back(std::move(decoded->front()));
  }
  // The first action answers this predict; the rest queue in order for the following ones.
  ValueTree first = std::move(chunk.front());
  for (std::size_t index = 1; index < chunk.size(); ++index) replay_.push_back(std::move(chunk[index]));
  co_return std::move(first);
}

asio::awaitable<std::expected<void, CoreError>> RemoteModel::close(std::optional<async::Deadline> deadline) {
  // A model that never resolved has nothing to report or release.
  if (!resolved_) co_return std::expected<void, CoreError>{};
  // The current episode is counted as ended and cleared, so a later `predict` needs a new `reset`.
  if (episode_id_) ended_episodes_.push_back(*std::exchange(episode_id_, std::nullopt));
  if (auto reported = co_await reset_adapter(deadline); !reported) co_return std::unexpected(std::move(reported.error()));
  ReleaseAdapterRequest request;
  // Like resolve, the release request id is fixed per env rather than numbered.
  request.context = context(fmt::format("{}:release_adapter", env_id_));
  request.reason = std::string(release_reason);
  auto released = co_await send<ReleaseAdapterResponse>(client_, std::move(request), "ReleaseAdapterResponse", deadline);
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return std::expected<void, CoreError>{};
}

}  // namespace tovrel::core
