/*
 * Carries out the remote environment's operations over one EnvService client. connect dials and
 * handshakes, validates the advertised contract and lane count, then builds the shared Session:
 * decoded spaces, a locally minted env id and one episode id per lane. Each public operation hands
 * a copy of that shared pointer to a run_ coroutine, which checks readiness, takes the session's
 * turn lock, builds the request, awaits the client and checks the reply's shape before building
 * the outcome. Step and reset keep episode_ids, the ids sent with the next request, in step with
 * the episodes the server runs.
 */
#include "core/env/client/remote_env.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <utility>

#include "base/uuid_text.hpp"
#include "core/env/client/remote_env_conversions.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"
#include "grpc/wire/leaves/leaves.hpp"

namespace tovrel::core {
namespace {

namespace env = pb::env_v1;
using grpc_layer::core_error_from_grpc;

// One flag per lane, true for any nonzero byte: {0, 1, 2} becomes {false, true, true}.
std::vector<bool> mask_flags(const wire::ByteVector& mask) {
  std::vector<bool> flags(mask.size());
  for (std::size_t lane = 0; lane < mask.size(); ++lane) flags[lane] = mask[lane] != 0;
  return flags;
}

// Absent infos stay absent rather than becoming an empty map.
std::optional<Metadata> infos_of(const std::optional<pb::spaces_v1::MetaMap>& infos) {
  if (!infos) return std::nullopt;
  return wire::meta_map_from_proto(*infos);
}

// The client's session-state error when it can run no operation (closed, never connected).
std::optional<CoreError> not_ready(const grpc_layer::EnvClient& client) {
  auto ready = client.ensure_ready();
  if (ready) return std::nullopt;
  return core_error_from_grpc(std::move(ready.error()));
}

}  // namespace

// Zero and negative timeouts are sent as 0: -1 becomes 0, while 250 stays 250.
std::uint64_t wire_timeout_ms(std::int64_t timeout_ms) noexcept {
  return timeout_ms > 0 ? static_cast<std::uint64_t>(timeout_ms) : 0;
}

// A default-constructed RemoteEnv still holds a Session, so its operations dereference a valid
// pointer and reach the client's readiness check.
RemoteEnv::RemoteEnv() : session_(std::make_shared<Session>()) {}

asio::awaitable<std::expected<RemoteEnv, CoreError>> RemoteEnv::connect(
    grpc_layer::SessionEndpoint endpoint, grpc_layer::AccessToken token,
    std::optional<std::chrono::milliseconds> bounded_connect, std::shared_ptr<grpc_layer::ConnectAttempts> attempts) {
  std::string text = endpoint.to_text();
  auto connecting = grpc_layer::EnvClient::connect(std::move(text), std::move(token), bounded_connect, std::move(attempts));
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(core_error_from_grpc(std::move(client.error())));
  auto handshaking = client->handshake();
  auto outcome = co_await std::move(handshaking);
  if (!outcome) co_return std::unexpected(core_error_from_grpc(std::move(outcome.error())));

  // The session is filled in only after every check below passes. On any failure nothing is
  // returned but the error, and the connected client goes out of scope with this frame.
  auto session = std::make_shared<Session>();
  session->offered_workflow_editions = std::move(outcome->offered_workflow_editions);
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
  session->contract = std::move(*contract);
  // Read-only shared copies of both spaces, used to encode actions and decode observations on
  // every later call.
  session->observation_space = std::make_shared<const SpaceSpec>(*session->contract.observation_space);
  session->action_space = std::make_shared<const SpaceSpec>(*session->contract.action_space);
  // The env id is minted on this side, not received from the server.
  session->env_id = new_uuid_text();
  session->num_envs = outcome->num_envs;
  // Every lane starts with an empty episode id until a reset mints one.
  session->episode_ids.assign(session->num_envs, std::string());
  session->client = std::move(*client);
  co_return RemoteEnv(std::move(session));
}

asio::awaitable<std::expected<RemoteStepOutcome, CoreError>> RemoteEnv::step(std::vector<ValueTree> actions,
                                                                            std::int64_t timeout_ms) {
  // Not itself a coroutine: run_step's frame receives its own copy of session_, so the operation
  // keeps its session even if this RemoteEnv is moved or destroyed before it completes.
  return run_step(session_, std::move(actions), timeout_ms);
}

asio::awaitable<std::expected<RemoteResetOutcome, CoreError>> RemoteEnv::reset(std::vector<std::int64_t> seeds,
                                                                              std::optional<Metadata> options,
                                                                              std::vector<std::int32_t> env_indices,
                                                                              std::int64_t timeout_ms) {
  return run_reset(session_, std::move(seeds), std::move(options), std::move(env_indices), timeout_ms);
}

asio::awaitable<std::expected<std::optional<wire::ByteVector>, CoreError>> RemoteEnv::render(
    std::optional<std::int64_t> env_index, std::int64_t timeout_ms) {
  return run_render(session_, env_index, timeout_ms);
}

asio::awaitable<std::expected<std::vector<EpisodeRecord>, CoreError>> RemoteEnv::close() {
  return run_close(session_);
}

asio::awaitable<std::expected<RemoteShutdownOutcome, CoreError>> RemoteEnv::shutdown(std::string reason) {
  return run_shutdown(session_, std::move(reason));
}

// Each operation below first takes its turn. A session that can run no operation (closed for
// good, or never connected) answers at once instead of queueing behind an abandoned one;
// try_lock is the uncontended path and costs no suspension.

asio::awaitable<std::expected<RemoteStepOutcome, CoreError>> RemoteEnv::run_step(std::shared_ptr<Session> session,
                                                                                std::vector<ValueTree> actions,
                                                                                std::int64_t timeout_ms) {
  if (auto error = not_ready(session->client)) co_return std::unexpected(std::move(*error));
  auto turn = session->turns.try_lock();
  if (!turn) turn = co_await session->turns.lock();
  const std::uint64_t num_envs = session->num_envs;
  // One action per lane is required; 4 lanes with 3 actions fail before anything is encoded or
  // sent.
  if (actions.size() != num_envs) co_return std::unexpected(action_count_error(num_envs, actions.size()));
  auto encoded = wire::encode_space_value(std::span<const ValueTree>(actions), *session->action_space);
  if (!encoded) co_return std::unexpected(protocol_internal_error(encoded.error()));

  env::StepRequest request;
  request.action = std::move(*encoded);
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  // The current ids go with every step, so the server can name the episodes each lane runs.
  request.episode_ids = session->episode_ids;
  auto stepping = session->client.step(std::move(request));
  auto reply = co_await std::move(stepping);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  env::StepResponse& response = reply->reply;

  RemoteStepOutcome outcome;
  auto observations = wire::decode_space_value(response.observation, *session->observation_space, num_envs);
  if (!observations) co_return std::unexpected(protocol_internal_error(observations.error()));
  outcome.observations = std::move(*observations);
  outcome.terminated = mask_flags(response.terminated_mask);
  outcome.truncated = mask_flags(response.truncated_mask);
  auto episodes = episodes_from_wire(std::move(response.completed_episodes));
  if (!episodes) co_return std::unexpected(CoreError::internal(std::move(episodes.error())));
  outcome.completed_episodes = std::move(*episodes);

  // Every per-lane field of the reply must have exactly num_envs entries; when several are wrong,
  // the first mismatch in this order is the one reported.
  const std::pair<std::size_t, std::string_view> counts[] = {{outcome.observations.size(), "observations"},
                                                             {outcome.terminated.size(), "terminated values"},
                                                             {outcome.truncated.size(), "truncated values"},
                                                             {response.rewards.size(), "rewards values"}};
  for (const auto& [count, what] : counts) {
    if (count != num_envs) co_return std::unexpected(reply_count_error(count, what, num_envs));
  }
  outcome.rewards = std::move(response.rewards);
  outcome.infos = infos_of(response.infos);
  // Copied before the NEXT_STEP renewal below, so the outcome names the ids this step ran under.
  outcome.episode_ids = session->episode_ids;
  outcome.timings = reply->timings;

  // Under NEXT_STEP the endpoint starts a finished lane's next episode on the following step
  // and names it with the id that step sends: each finished lane needs a new one now. A
  // record of an episode that a reset interrupted names an id the lane no longer runs; the
  // lane's current episode goes on under its own id.
  if (session->contract.autoreset_mode == AutoresetMode::NextStep) {
    std::vector<std::string>& ids = session->episode_ids;
    for (const EpisodeRecord& episode : outcome.completed_episodes) {
      const auto lane = static_cast<std::size_t>(episode.env_index);
      // Records naming a lane outside the session are skipped rather than indexing past the ids.
      // If lane 2 finished episode A, the outcome still says A, while the session now holds a
      // fresh id for lane 2 that goes with the next step.
      if (episode.env_index < 0 || lane >= ids.size()) continue;
      if (episode.episode_id == ids[lane]) ids[lane] = new_uuid_text();
    }
  }
  co_return outcome;
}

asio::awaitable<std::expected<RemoteResetOutcome, CoreError>> RemoteEnv::run_reset(
    std::shared_ptr<Session> session, std::vector<std::int64_t> seeds, std::optional<Metadata> options,
    std::vector<std::int32_t> env_indices, std::int64_t timeout_ms) {
  if (auto error = not_ready(session->client)) co_return std::unexpected(std::move(*error));
  auto turn = session->turns.try_lock();
  if (!turn) turn = co_await session->turns.lock();
  std::vector<std::uint32_t> lanes;
  lanes.reserve(env_indices.size());
  // Negative indices are refused before any id is renewed, so such a request leaves the ids as
  // they were.
  for (const std::int32_t index : env_indices) {
    if (index < 0) co_return std::unexpected(negative_lane_index_error(index));
    lanes.push_back(static_cast<std::uint32_t>(index));
  }

  // The new ids take effect before sending: the server names the new episodes with them even
  // when this call is abandoned or its reply fails a check.
  const std::uint64_t num_envs = session->num_envs;
  std::vector<std::string>& ids = session->episode_ids;
  std::vector<std::string> fresh_ids;
  // Naming no lanes resets every lane and replaces every id. Naming [3, 1] mints two ids, sent in
  // that order.
  if (lanes.empty()) {
    fresh_ids.reserve(num_envs);
    for (std::uint64_t lane = 0; lane < num_envs; ++lane) fresh_ids.push_back(new_uuid_text());
    ids = fresh_ids;
  } else {
    fresh_ids.reserve(lanes.size());
    for (const std::uint32_t lane : lanes) {
      fresh_ids.push_back(new_uuid_text());
      // A lane beyond the end keeps no id here; the server refuses the request.
      if (lane < ids.size()) ids[lane] = fresh_ids.back();
    }
  }

  env::ResetRequest request;
  request.seeds = std::move(seeds);
  if (options) request.options = wire::meta_map_to_proto(*options);
  request.timeout_ms = wire_timeout_ms(timeout_ms);
  // lanes is copied rather than moved because decoding the reply below still needs it.
  request.env_indices = lanes;
  request.episode_ids = std::move(fresh_ids);
  auto resetting = session->client.reset(std::move(request));
  auto reply = co_await std::move(resetting);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  env::ResetResponse& response = reply->reply;

  // A reset that names lanes is answered for those lanes only, in the order named.
  const std::size_t expected = lanes.empty() ? num_envs : lanes.size();
  const SpaceSpec& space = *session->observation_space;
  // A named-lane reply is decoded against the lane list and the full lane count; a full reply is
  // decoded against the count alone.
  auto observations = lanes.empty() ? wire::decode_space_value(response.observation, space, num_envs)
                                    : wire::decode_named_lanes(response.observation, space, lanes, num_envs);
  if (!observations) co_return std::unexpected(protocol_internal_error(observations.error()));
  if (observations->size() != expected) {
    co_return std::unexpected(reply_count_error(observations->size(), "observations", expected));
  }

  RemoteResetOutcome outcome;
  outcome.observations = std::move(*observations);
  outcome.infos = infos_of(response.infos);
  // The full id list for all lanes is returned, not only the ids of lanes just reset.
  outcome.episode_ids = ids;
  outcome.timings = reply->timings;
  co_return outcome;
}

asio::awaitable<std::expected<std::optional<wire::ByteVector>, CoreError>> RemoteEnv::run_render(
    std::shared_ptr<Session> session, std::optional<std::int64_t> env_index, std::int64_t timeout_ms) {
  if (auto error = not_ready(session->client)) co_return std::unexpected(std::move(*error));
  auto turn = session->turns.try_lock();
  if (!turn) turn = co_await session->turns.lock();
  env::RenderRequest request;
  if (env_index) {
    // The index must fit the request's 32-bit lane field: -1 or 2^32 fail here as an invalid
    // action, before anything is sent.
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
  auto rendering = session->client.render(std::move(request));
  auto reply = co_await std::move(rendering);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  env::RenderResponse& response = reply->reply;
  // An unspecified format is accepted along with PNG. A reply with no frame, or in any other
  // format, yields an empty result rather than an error.
  const bool known_format = response.format == env::RenderFormat::RENDER_FORMAT_UNSPECIFIED ||
                            response.format == env::RenderFormat::RENDER_FORMAT_PNG;
  if (!response.frame || !known_format) co_return std::optional<wire::ByteVector>{};
  co_return std::optional<wire::ByteVector>(std::move(*response.frame));
}

asio::awaitable<std::expected<std::vector<EpisodeRecord>, CoreError>> RemoteEnv::run_close(
    std::shared_ptr<Session> session) {
  if (auto error = not_ready(session->client)) co_return std::unexpected(std::move(*error));
  auto turn = session->turns.try_lock();
  if (!turn) turn = co_await session->turns.lock();
  auto closing = session->client.close_envs();
  auto reply = co_await std::move(closing);
  if (!reply) co_return std::unexpected(core_error_from_grpc(std::move(reply.error())));
  // Closing returns the records of episodes the server finished, converted the same way as those
  // from step.
  auto episodes = episodes_from_wire(std::move(reply->reply));
  if (!episodes) co_return std::unexpected(CoreError::internal(std::move(episodes.error())));
  co_return std::move(*episodes);
}

asio::awaitable<std::expected<RemoteShutdownOutcome, CoreError>> RemoteEnv::run_shutdown(
    std::shared_ptr<Session> session, std::string reason) {
  if (auto error = not_ready(session->client)) co_return std::unexpected(std::move(*error));
  auto turn = session->turns.try_lock();
  if (!turn) turn = co_await session->turns.lock();
  auto calling = session->client.shutdown(std::move(reason));
  auto response = co_await std::move(calling);
  if (!response) co_return std::unexpected(core_error_from_grpc(std::move(response.error())));
  // A reply without its base part is an internal error, since whether the shutdown was accepted
  // cannot be read.
  if (!response->base) co_return std::unexpected(CoreError::internal("shutdown response missing base"));
  // Only an accepted shutdown closes the stream; a refused one leaves the stream open for further
  // calls.
  if (response->base->accepted) session->client.close_stream();
  co_return RemoteShutdownOutcome{response->base->accepted, std::move(response->base->message)};
}

}  // namespace tovrel::core
