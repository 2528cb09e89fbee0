/*
 * Builds and drives the model client: `connect` checks the endpoint and opens a channel,
 * `handshake` makes the Handshake call and opens the one Join stream, and `round_trip` sends
 * requests over that stream and turns each stream failure into a `GrpcError`. All copies share one
 * `Shared` record, whose mutex guards the handshake results, the session handle and the last
 * timings. `handshake` must succeed before any `round_trip`, which otherwise fails with a
 * not-handshaked error. The stream-end policy uses the number of waiting requests to pick how
 * loudly an ended stream is logged.
 */
#include "grpc/model/client/model_client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "grpc/client/client.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/pending/request_ids.hpp"
#include "grpc/protocol/handshake.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {

using pb::model_v1::JoinRequest;
using pb::model_v1::JoinResponse;

// State shared by every copy of a client: the channel, endpoint and token are set once in
// `connect`, the rest by `handshake` and `record_timings`.
struct ModelClient::Shared {
  std::shared_ptr<::grpc::Channel> channel;
  std::string endpoint;
  AccessToken token;
  RequestIdCounter request_ids;

  // Written once by the handshake, before any round trip can start; read without a lock after.
  mutable std::mutex mutex;
  bool handshaken = false;
  std::vector<std::string> server_workflow_editions;
  std::map<std::string, std::string> server_capabilities;
  // Empty until the handshake opens the Join stream; `round_trip` copies it out under the lock.
  std::optional<ModelJoinSession> session;
  ModelTimings last_timings;
};

namespace {

GrpcError invalid_address(std::string text) { return GrpcError(TransportError::invalid_address(std::move(text))); }
GrpcError connection_closed() { return GrpcError(TransportError::connection_closed()); }

// The escaped error details for a log field, or the literal "None" when the status carries none.
std::string status_source(const ::grpc::Status& status) {
  return status.error_details().empty() ? std::string("None") : log::escape_for_log(status.error_details());
}

// How the Join stream's end reaches the requests still waiting: a clean end is news only when
// some request still waits; every waiter fails.
ModelJoinSession::EndPolicy model_stream_end() {
  // The middle argument is ignored. Whatever the status, the lambda returns an error for the
  // waiters: Unavailable for a clean end, otherwise the status mapped through
  // grpc_error_from_status; `waiting` only chooses the log level.
  return [](const ::grpc::Status& status, bool, const ModelPendingRequests& pending) -> std::optional<GrpcError> {
    const bool waiting = pending.waiting() > 0;
    if (status.ok()) {
      // The server ends its half after ours has ended: only a request still waiting makes it news.
      if (waiting) {
        TOVREL_WARN(model_stream_log_target, "model join stream ended");
      } else {
        TOVREL_DEBUG(model_stream_log_target, "model join stream ended");
      }
      return GrpcError::from_status(StatusCode::Unavailable, "model join stream ended");
    }
    const std::string code(status_code_name(status_code_from_grpc(status.error_code())));
    if (waiting) {
      TOVREL_ERROR(model_stream_log_target, "model join stream error from server", log::field("code", code),
                   log::field("message", log::escape_for_log(status.error_message())),
                   log::field("source", status_source(status)));
    } else {
      TOVREL_DEBUG(model_stream_log_target, "model join stream closed on teardown", log::field("code", code),
                   log::field("source", status_source(status)));
    }
    return grpc_error_from_status(status);
  };
}

// Logs a round-trip failure at error level with the escaped request id and the kind, followed by
// any extra fields.
template <typename... Fields>
void log_round_trip(std::string_view message, std::string_view request_id, std::string_view kind, Fields... extra) {
  TOVREL_ERROR(model_client_log_target, message, log::field("request_id", log::escape_for_log(request_id)),
               log::field("request_kind", kind), extra...);
}

}  // namespace

// Indexes a fixed table by the active alternative of the response variant, so the table's order
// must match the variant's; for example index 2 reads "Predict".
std::string_view ModelJoinStream::kind_name(const Response& response) {
  static constexpr std::string_view names[] = {"None",           "ResolveAdapter", "Predict", "ReleaseAdapter",
                                               "Close",          "GroupedPredict", "ResetAdapter", "Error"};
  return names[response.kind.index()];
}

// Same scheme for requests: index 0, the variant with no arm set, reads "empty".
std::string_view model_request_kind_name(const JoinRequest& request) {
  static constexpr std::string_view names[] = {"empty", "resolve_adapter", "predict",      "release_adapter",
                                               "close", "grouped_predict", "reset_adapter"};
  return names[request.kind.index()];
}

// Aggregate initialisation fills the fields in declaration order, so this list must follow the
// order of `ModelTimings` or values land under the wrong names.
ModelTimings ModelTimings::from_reply(const JoinResponse& reply) {
  return ModelTimings{reply.endpoint_total_ns, reply.decode_ns,  reply.user_ns,
                      reply.encode_ns,         reply.queue_ns,   reply.in_flight,
                      reply.adapter_ns,        reply.held_episodes, reply.held_state_bytes};
}

std::expected<std::string, GrpcError> normalize_model_endpoint(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(invalid_address("empty address"));
  if (trimmed.starts_with("unix://")) {
    return std::unexpected(invalid_address("unix sockets are not supported by tovrel-grpc; use tcp://host:port instead"));
  }
  std::string_view address = trimmed;
  if (trimmed.starts_with("tcp://")) {
    address = trimmed.substr(6);
  } else if (trimmed.starts_with("http://")) {
    address = trimmed.substr(7);
  } else if (auto refused = reject_https_session_link(trimmed); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto checked = check_tcp_session_endpoint(address); !checked) return std::unexpected(std::move(checked.error()));
  return "tcp://" + std::string(address);
}

asio::awaitable<std::expected<ModelClient, GrpcError>> ModelClient::connect(std::string endpoint, AccessToken token,
                                                                            std::shared_ptr<ConnectAttempts> attempts) {
  auto normalized = normalize_model_endpoint(endpoint);
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  auto target = tcp_channel_target("http://" + normalized->substr(6));
  if (!target) co_return std::unexpected(invalid_address(std::move(target.error())));

  auto channel = make_channel(*target, MessageLimits::service());
  // A connect failure becomes a transport connect_failed error and no client is built.
  auto connected = co_await connect_channel(channel, channel_connect_timeout, std::move(attempts));
  if (!connected) {
    co_return std::unexpected(GrpcError(TransportError::connect_failed(std::move(connected.error()))));
  }
  // The shared record is only created once the channel is connected, so a failed connect leaves no
  // client state behind.
  auto shared = std::make_shared<Shared>();
  shared->channel = std::move(channel);
  shared->endpoint = std::move(*normalized);
  shared->token = std::move(token);
  co_return ModelClient(std::move(shared));
}

asio::awaitable<std::expected<void, GrpcError>> ModelClient::handshake() const {
  // A local copy of the shared pointer keeps the state alive across the awaits below.
  auto shared = shared_;
  if (handshaken()) co_return std::expected<void, GrpcError>{};

  pb::model_v1::HandshakeRequest request;
  request.base = build_handshake_request(model_client_component);
  // The token goes into the call metadata; an unsendable token stops the handshake here, before
  // any call is made.
  auto outgoing = attach_token(shared->token, std::move(request));
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  std::string method(model_handshake_method);
  ::grpc::ByteBuffer body = encode_to_byte_buffer(outgoing->message);
  auto called = co_await unary_call(shared->channel, std::move(method), outgoing->metadata, std::move(body),
                                    MessageLimits::service());
  if (!called) {
    // A failed call is passed through name_missing_service, with the service's display and full
    // names, before it becomes a GrpcError.
    co_return std::unexpected(grpc_error_from_status(
        name_missing_service(std::move(called.error()), "model service", "tovrel.model.v1.ModelService")));
  }
  auto reply = decode_message<pb::model_v1::HandshakeResponse>(called->message);
  if (!reply) co_return std::unexpected(grpc_error_from_status(reply.error()));
  // A reply without its base, or one marking the client incompatible, fails the handshake; the
  // server's error text, or an empty text, becomes the message.
  if (!reply->base) {
    co_return std::unexpected(GrpcError(ProtocolError::handshake_failed("handshake response missing base")));
  }
  auto& base = *reply->base;
  if (!base.compatible) {
    co_return std::unexpected(GrpcError(ProtocolError::handshake_failed(base.error_message.value_or(""))));
  }

  // The Join stream, with the same token; the first request goes out with the call's start.
  auto opened = ModelJoinSession::open(shared->channel, std::string(model_join_method), outgoing->metadata,
                                       MessageLimits::service(), model_stream_end());
  // Failing to open the stream fails the handshake and leaves `handshaken` false, so a later
  // `handshake` call runs the whole exchange again.
  if (!opened) co_return std::unexpected(grpc_error_from_status(opened.error()));

  // All handshake results are written in one lock section, so a round trip never sees `handshaken`
  // set without the session.
  std::lock_guard lock(shared->mutex);
  shared->server_workflow_editions = std::move(base.supported_workflow_editions);
  shared->server_capabilities = {base.capabilities.begin(), base.capabilities.end()};
  shared->session = std::move(*opened);
  shared->handshaken = true;
  co_return std::expected<void, GrpcError>{};
}

asio::awaitable<std::expected<JoinResponse, GrpcError>> ModelClient::round_trip(
    JoinRequest request, std::optional<async::Deadline> deadline) const {
  // The id and kind are taken up front because the error messages and logs below use them.
  const std::string request_id = request.request_id;
  const std::string_view kind = model_request_kind_name(request);
  std::optional<ModelJoinSession> session;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->handshaken) co_return std::unexpected(GrpcError(SessionStateError::not_handshaked()));
    // Only the session handle is copied under the lock; the exchange itself runs without holding
    // it.
    session = shared_->session;
  }

  // With refuse_in_flight the session refuses a request whose id is still waiting, which comes
  // back as the in_flight failure.
  RoundTripOptions options{.deadline = deadline, .refuse_in_flight = true};
  auto exchanged = session->round_trip(request_id, encode_to_byte_buffer(request), options);
  auto reply = co_await std::move(exchanged);
  if (reply) co_return std::move(*reply);
  RoundTripFailure& failure = reply.error();
  // Kinds that carry their own error return it here; ended, send_failed and closed break out to
  // the generic connection-closed error below.
  switch (failure.kind) {
    case RoundTripFailure::Kind::in_flight:
      co_return std::unexpected(GrpcError(ProtocolError::decode_error(
          fmt::format("request_id {} is already in flight on this stream", request_id))));
    case RoundTripFailure::Kind::ended:
      // The reader has ended: nothing would ever answer.
      log_round_trip("model join stream already ended; cannot send request", request_id, kind);
      break;
    case RoundTripFailure::Kind::refused:
      // A request over the size limit ends the stream with that status; it is this request's error.
      co_return std::unexpected(std::move(*failure.error));
    case RoundTripFailure::Kind::send_failed:
      break;
    case RoundTripFailure::Kind::timed_out:
      // The time-out error carries how long the wait lasted, as reported by the session.
      co_return std::unexpected(GrpcError::timeout(failure.waited));
    case RoundTripFailure::Kind::cancelled:
      co_return std::unexpected(GrpcError::cancelled("request given up by its caller"));
    case RoundTripFailure::Kind::closed:
      log_round_trip("model join stream closed while waiting for response", request_id, kind);
      break;
    case RoundTripFailure::Kind::stream_failed:
      // Only this kind logs the stream's own error text before returning it.
      log_round_trip("model join stream returned an error status", request_id, kind,
                     log::field("error", log::escape_for_log(failure.error->to_string())));
      co_return std::unexpected(std::move(*failure.error));
  }
  // Reached by ended, send_failed and closed; ended and closed have already logged their cause.
  co_return std::unexpected(connection_closed());
}

// Copies share one counter, so ids stay unique across all copies of a client.
std::string ModelClient::next_request_id() const { return "model-" + shared_->request_ids.next(); }

std::vector<std::string> ModelClient::offered_workflow_editions() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->server_workflow_editions;
}

const std::map<std::string, std::string>& ModelClient::server_capabilities() const {
  return shared_->server_capabilities;
}

bool ModelClient::handshaken() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->handshaken;
}

// Returns a copy taken under the lock, so a concurrent `record_timings` cannot tear it.
ModelTimings ModelClient::last_timings() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_timings;
}

// Builds the timings outside the lock and holds the lock only for the store.
void ModelClient::record_timings(const JoinResponse& reply) const {
  ModelTimings timings = ModelTimings::from_reply(reply);
  std::lock_guard lock(shared_->mutex);
  shared_->last_timings = timings;
}

const std::string& ModelClient::endpoint() const { return shared_->endpoint; }

}  // namespace tovrel::grpc_layer
