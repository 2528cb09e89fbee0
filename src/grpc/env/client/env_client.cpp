/*
 * Implements `EnvClient` around one `Shared` block that every copy of a client points to: channel,
 * address, token, the `EnvConnection` and the last reply's timings. `connect` builds the block
 * only after the channel has connected. `run_handshake` checks the reply and moves the connection
 * to `Handshaken`. Step, reset and render pass through `run_operation`: a readiness check, then
 * opening or finding the Join stream, then `exchange`, which assigns the request id, runs the
 * round trip and records timings, and finally `expect_arm`. `run_close` sends the close on the
 * current stream and waits for the call to end. The static coroutines take the `Shared` pointer by
 * value, so their frames keep it alive while suspended even if the client they came from is gone.
 */
#include "grpc/env/client/env_client.hpp"

#include <algorithm>
#include <chrono>

#include <type_traits>
#include <variant>

#include "grpc/client/client.hpp"
#include "grpc/env/errors/env_error_mapping.hpp"
#include "grpc/env/stream/join_stream.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/protocol/handshake.hpp"
#include "grpc/protocol/workflow_edition.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {
namespace {

using namespace pb::env_v1;

// How long a close waits for the server to end the call after its reply: a server that never
// does must not hold the caller for good.
constexpr std::chrono::seconds session_end_wait{10};

// Wrap plain text as a transport or protocol error, so callers can return it directly inside
// `std::unexpected`.
GrpcError connect_failed(std::string text) { return GrpcError(TransportError::connect_failed(std::move(text))); }
GrpcError handshake_failed(std::string text) { return GrpcError(ProtocolError::handshake_failed(std::move(text))); }

// A Unix socket path, when the parsed target has one, takes precedence over the dial URI. A URI
// that yields no TCP target becomes `ConnectFailed` carrying the parser's text.
std::expected<ChannelTarget, GrpcError> channel_target_of(const DialTarget& target) {
  if (target.socket_path) return unix_channel_target(*target.socket_path);
  auto tcp = tcp_channel_target(target.dial_uri);
  if (!tcp) return std::unexpected(connect_failed(std::move(tcp.error())));
  return std::move(*tcp);
}

}  // namespace

// Only the connection is created, in state `Closed`; channel, address and token stay empty.
// `state()` and `ensure_ready()` can still read the connection, and they report `NotConnected`.
EnvClient::EnvClient() : shared_(std::make_shared<Shared>()) {
  shared_->connection = std::make_shared<EnvConnection>(ConnectionState::Closed);
}

// The `monostate` alternative means the reply carries no arm at all.
std::string join_response_kind_debug(const JoinResponse& response) {
  if (std::holds_alternative<std::monostate>(response.kind)) return "None";
  return "Some(" + to_debug_string(response.kind) + ")";
}

asio::awaitable<std::expected<EnvClient, GrpcError>> EnvClient::connect(
    std::string endpoint, AccessToken token, std::optional<std::chrono::milliseconds> bounded_connect,
    std::shared_ptr<ConnectAttempts> attempts) {
  // A parse failure is returned as the parser produced it; only channel-level failures below are
  // turned into `ConnectFailed`.
  auto target = parse_session_endpoint(endpoint);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto channel_target = channel_target_of(*target);
  if (!channel_target) co_return std::unexpected(std::move(channel_target.error()));

  // `bounded_connect` is passed twice: to the channel, and as the wait here. When it is absent the
  // wait falls back to `channel_connect_timeout`.
  auto channel = make_channel(*channel_target, MessageLimits::service(), bounded_connect);
  auto connected =
      co_await connect_channel(channel, bounded_connect.value_or(channel_connect_timeout), std::move(attempts));
  if (!connected) co_return std::unexpected(connect_failed(std::move(connected.error())));

  // The `Shared` is built only after the channel has connected, so a failed connect leaves no
  // client behind. The new connection starts as `Connected`.
  auto shared = std::make_shared<Shared>();
  shared->channel = std::move(channel);
  shared->address = std::move(target->address);
  shared->token = std::move(token);
  shared->connection = std::make_shared<EnvConnection>(ConnectionState::Connected);
  co_return EnvClient(std::move(shared));
}

asio::awaitable<std::expected<std::pair<EnvClient, HandshakeOutcome>, GrpcError>> EnvClient::connect_and_handshake(
    std::string endpoint, std::optional<async::Deadline> deadline) {
  // Arguments are built outside co_await expressions: g++ 12 destroys such temporaries twice.
  AccessToken no_token;
  std::optional<std::chrono::milliseconds> bounded_connect;
  if (deadline) {
    // The time left is rounded up to milliseconds, then clamped into [1 ms,
    // `channel_connect_timeout`]. For example, 2.3 ms left gives 3 ms, and a deadline already 5 ms
    // past gives 1 ms rather than a negative bound.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - async::Clock::now());
    bounded_connect = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(channel_connect_timeout));
  }
  auto client = co_await connect(std::move(endpoint), std::move(no_token), bounded_connect);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The deadline runs on `async::Clock`, while the call deadline is a `system_clock` time point.
  // The remaining time is measured again after the connect, so the Handshake only gets what the
  // connect left.
  std::optional<std::chrono::system_clock::time_point> call_deadline;
  if (deadline) {
    call_deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - async::Clock::now());
  }
  auto outcome = co_await run_handshake(client->shared_, call_deadline);
  // On failure the connected client goes out of scope here, so its `Shared` is released along with
  // it.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::pair<EnvClient, HandshakeOutcome>(std::move(*client), std::move(*outcome));
}

std::expected<void, GrpcError> EnvClient::ensure_ready() const {
  // A `Connected` client is told apart from a `Closed` one, so the caller learns it only lacks the
  // handshake. `Closed`, and any value outside the three cases, falls through to `NotConnected`.
  switch (state()) {
    case ConnectionState::Handshaken:
      return {};
    case ConnectionState::Connected:
      return std::unexpected(GrpcError(SessionStateError::not_handshaked()));
    case ConnectionState::Closed:
      break;
  }
  return std::unexpected(GrpcError(SessionStateError::not_connected()));
}

// Acts on the shared connection, so every copy of this client sees the close.
void EnvClient::close_stream() const { shared_->connection->close(); }

RequestTimings EnvClient::take_last_timings() const {
  std::lock_guard lock(shared_->timings_mutex);
  // The read and the reset happen under one lock, so a `record_timings` running at the same time
  // cannot be lost between them. A second call with no reply in between returns the empty record.
  return std::exchange(shared_->last_timings, RequestTimings{});
}

// The record is built outside the lock; the lock guards only the store. The caller gets this
// reply's own timings even if another operation overwrites `last_timings` right away.
RequestTimings EnvClient::record_timings(Shared& shared, const JoinResponse& reply) {
  RequestTimings timings = RequestTimings::from_reply(reply);
  std::lock_guard lock(shared.timings_mutex);
  shared.last_timings = timings;
  return timings;
}

asio::awaitable<std::expected<JoinResponse, GrpcError>> EnvClient::join_roundtrip(JoinRequest request) const {
  // The local copy keeps the `Shared` alive while the round trip is suspended. The request goes as
  // prepared: no readiness check, no request id, no timings recorded.
  auto shared = shared_;
  const RoundTripContext context{{}, shared->address};
  co_return co_await grpc_layer::join_roundtrip(shared->connection, std::move(request), context);
}

template <typename Response, typename Request>
asio::awaitable<std::expected<Response, GrpcError>> EnvClient::unary(
    std::shared_ptr<Shared> shared, std::string_view method, Request request,
    std::optional<std::chrono::system_clock::time_point> deadline) {
  // A token that `attach_token` rejects fails here, before anything is sent.
  auto outgoing = attach_token(shared->token, std::move(request));
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  std::string path(method);
  ::grpc::ByteBuffer body = encode_to_byte_buffer(outgoing->message);
  auto called = co_await unary_call(shared->channel, std::move(path), std::move(outgoing->metadata), std::move(body),
                                    MessageLimits::service(), deadline);
  // A failed call's status first passes through `name_missing_service` with the service's display
  // and full names, then becomes a `GrpcError`. A reply that fails to decode is mapped from its
  // status the same way.
  if (!called) {
    co_return std::unexpected(grpc_error_from_status(
        name_missing_service(std::move(called.error()), "environment service", "tovrel.env.v1.EnvService")));
  }
  auto response = decode_message<Response>(called->message);
  if (!response) co_return std::unexpected(grpc_error_from_status(response.error()));
  co_return std::move(*response);
}

asio::awaitable<std::expected<HandshakeOutcome, GrpcError>> EnvClient::handshake() const {
  // Not a coroutine: the awaitable `run_handshake` returns holds its own copy of `shared_`.
  return run_handshake(shared_);
}

asio::awaitable<std::expected<HandshakeOutcome, GrpcError>> EnvClient::run_handshake(
    std::shared_ptr<Shared> shared, std::optional<std::chrono::system_clock::time_point> deadline) {
  // Only `Connected` passes. A client already `Handshaken` is also refused with `NotConnected`, so
  // a second handshake sends nothing.
  if (shared->connection->state() != ConnectionState::Connected) {
    co_return std::unexpected(GrpcError(SessionStateError::not_connected()));
  }
  HandshakeRequest request;
  request.base = build_handshake_request(env_client_component);
  auto reply = co_await unary<HandshakeResponse>(shared, env_handshake_method, std::move(request), deadline);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // Checks run in order: base present, compatible (with the server's message, or empty text),
  // contract present, contract complete, then a mutual edition. The first one that fails ends the
  // handshake.
  if (!reply->base) co_return std::unexpected(handshake_failed("handshake response missing base"));
  auto& base = *reply->base;
  if (!base.compatible) co_return std::unexpected(handshake_failed(base.error_message.value_or("")));
  if (!reply->env_contract) co_return std::unexpected(handshake_failed("no env_contract in response"));
  if (auto checked = check_env_contract(*reply->env_contract); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // A server that leaves `num_envs` at 0 yields 1 lane, and 4 stays 4.
  const std::uint64_t num_envs = reply->env_contract->num_envs == 0 ? 1 : reply->env_contract->num_envs;
  auto edition = require_mutual_workflow_edition(select_workflow_edition(base.supported_workflow_editions),
                                                 base.supported_workflow_editions);
  if (!edition) co_return std::unexpected(std::move(edition.error()));

  // The state changes only once every check has passed, so a failed handshake leaves the client
  // `Connected`, and it can try again.
  shared->connection->set_state(ConnectionState::Handshaken);
  HandshakeOutcome outcome;
  outcome.env_contract = std::move(*reply->env_contract);
  outcome.selected_workflow_edition = std::move(*edition);
  outcome.offered_workflow_editions = std::move(base.supported_workflow_editions);
  outcome.capabilities = std::move(base.capabilities);
  outcome.num_envs = num_envs;
  co_return outcome;
}

asio::awaitable<std::expected<TimedReply<JoinResponse>, GrpcError>> EnvClient::exchange(std::shared_ptr<Shared> shared,
                                                                                 JoinStreamHandle stream,
                                                                                 JoinRequest request,
                                                                                 std::string_view span) {
  // The connection's next id overwrites any id the caller put in the request.
  request.request_id = shared->connection->next_request_id();
  const RoundTripContext context{span, shared->address};
  // The id is copied before the request is moved away, so it can still be given back.
  const std::string request_id = request.request_id;
  // A copy of the handle is kept because `stream` is moved into the round trip, and `refusal()` is
  // asked afterwards.
  JoinStreamHandle on = stream;
  // The awaitable is built in a local and then awaited, as in `connect_and_handshake`, so no
  // temporary lives inside the `co_await` expression.
  auto exchanged = grpc_layer::join_roundtrip(std::move(stream), std::move(request), context);
  auto reply = co_await std::move(exchanged);
  if (!reply) {
    // The request rode on the call's start, which the server refused without reading it: as
    // far as the session goes, the open failed and no request was made.
    if (on.refusal()) shared->connection->give_back_request_id(request_id);
    co_return std::unexpected(std::move(reply.error()));
  }
  // Timings are recorded for any reply that arrived, whatever its arm, the error arm included.
  RequestTimings timings = record_timings(*shared, *reply);
  co_return TimedReply<JoinResponse>{std::move(*reply), timings};
}

template <typename Reply>
std::expected<TimedReply<Reply>, GrpcError> EnvClient::expect_arm(TimedReply<JoinResponse> reply,
                                                                 std::string_view expected_name) {
  // The payload keeps the timings of its reply. For example, expecting `StepResponse` but
  // receiving a `ResetResponse` arm gives `unexpected_message("StepResponse", "Some(...)")`, while
  // an empty reply names "None".
  if (auto* payload = std::get_if<Reply>(&reply.reply.kind)) {
    return TimedReply<Reply>{std::move(*payload), reply.timings};
  }
  if (auto* error = std::get_if<EnvError>(&reply.reply.kind)) {
    return std::unexpected(GrpcError(env_failure_from_env_error(std::move(*error))));
  }
  return std::unexpected(
      GrpcError(ProtocolError::unexpected_message(std::string(expected_name), join_response_kind_debug(reply.reply))));
}

template <typename Reply>
asio::awaitable<std::expected<TimedReply<Reply>, GrpcError>> EnvClient::run_operation(
    std::shared_ptr<Shared> shared, JoinRequest request, std::string_view span, std::string_view expected_name) {
  // A temporary client around the same `Shared` reuses `ensure_ready`, so a client not yet
  // `Handshaken` fails before any stream is opened.
  if (auto ready = EnvClient(shared).ensure_ready(); !ready) co_return std::unexpected(std::move(ready.error()));
  // The dial carries the channel and token in case `open_env_join_stream` has to start a new Join
  // call.
  JoinStreamDial dial{shared->channel, shared->token};
  auto opening = open_env_join_stream(shared->connection, std::move(dial));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // On the stream just opened or found, even if a refusal has taken it out of the slot since.
  auto exchanging = exchange(shared, std::move(*opened), std::move(request), span);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Stream and transport failures have already returned above; only a reply that arrived reaches
  // the arm check.
  co_return expect_arm<Reply>(std::move(*reply), expected_name);
}

asio::awaitable<std::expected<TimedReply<StepResponse>, GrpcError>> EnvClient::step(StepRequest request) const {
  JoinRequest message;
  message.kind = std::move(request);
  // The span names the operation; the arm name appears only in an unexpected-arm error. `reset`
  // and `render` below follow the same pattern.
  return run_operation<StepResponse>(shared_, std::move(message), "tovrel.grpc.client.step", "StepResponse");
}

asio::awaitable<std::expected<TimedReply<ResetResponse>, GrpcError>> EnvClient::reset(ResetRequest request) const {
  JoinRequest message;
  message.kind = std::move(request);
  return run_operation<ResetResponse>(shared_, std::move(message), "tovrel.grpc.client.reset", "ResetResponse");
}

asio::awaitable<std::expected<TimedReply<RenderResponse>, GrpcError>> EnvClient::render(RenderRequest request) const {
  JoinRequest message;
  message.kind = std::move(request);
  return run_operation<RenderResponse>(shared_, std::move(message), "tovrel.grpc.client.render", "RenderResponse");
}

asio::awaitable<std::expected<TimedReply<std::vector<EpisodeMetadata>>, GrpcError>> EnvClient::close_envs() const {
  // Not a coroutine: the awaitable `run_close` returns owns its copy of `shared_`.
  return run_close(shared_);
}

asio::awaitable<std::expected<TimedReply<std::vector<EpisodeMetadata>>, GrpcError>> EnvClient::run_close(
    std::shared_ptr<Shared> shared) {
  EnvClient client(shared);
  if (auto ready = client.ensure_ready(); !ready) co_return std::unexpected(std::move(ready.error()));
  // With no stream, nothing is sent: the connection is closed and the result is an empty episode
  // list with empty timings.
  auto stream = shared->connection->current_stream();
  if (!stream) {
    client.close_stream();
    co_return TimedReply<std::vector<EpisodeMetadata>>{};
  }
  JoinRequest request;
  request.kind = CloseEnvsRequest{std::string(client_close_reason)};
  // The handle is copied because `*stream` is moved into `exchange`, and the call is finished
  // through it afterwards.
  JoinStreamHandle closing = *stream;
  auto exchanging = exchange(shared, std::move(*stream), std::move(request), {});
  auto reply = co_await std::move(exchanging);
  // When no reply arrives, `close_stream` is never reached, so the connection is left in the state
  // it had.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Whatever the reply says, the session is over. The server lets the environment go when the
  // call ends, a moment after its reply: a client that connects as soon as this returns must
  // not find the session still held, so the close waits for that end.
  client.close_stream();
  // The result of waiting for the end is ignored; once at most 10 s have passed, the close goes on
  // regardless.
  auto ending = closing.finish(async::deadline_after(session_end_wait));
  co_await std::move(ending);
  // The arm is checked only after the stream has ended, so a reply carrying the error arm still
  // closes the session first.
  auto closed = expect_arm<CloseEnvsResponse>(std::move(*reply), "CloseEnvsResponse");
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return TimedReply<std::vector<EpisodeMetadata>>{std::move(closed->reply.final_episodes), closed->timings};
}

asio::awaitable<std::expected<ShutdownResponse, GrpcError>> EnvClient::shutdown(std::string reason) const {
  return run_shutdown(shared_, std::move(reason));
}

asio::awaitable<std::expected<ShutdownResponse, GrpcError>> EnvClient::run_shutdown(std::shared_ptr<Shared> shared,
                                                                                  std::string reason) {
  // No state check and no deadline: the reason travels in the request's base, and the call goes
  // out whatever the connection's state.
  ShutdownRequest request;
  request.base.emplace();
  request.base->reason = std::move(reason);
  co_return co_await unary<ShutdownResponse>(std::move(shared), env_shutdown_method, std::move(request));
}

}  // namespace tovrel::grpc_layer
