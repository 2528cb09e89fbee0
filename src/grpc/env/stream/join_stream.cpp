#include "grpc/env/stream/join_stream.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "grpc/client/client.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {
namespace {

using pb::env_v1::JoinRequest;
using pb::env_v1::JoinResponse;

constexpr std::string_view roundtrip_span = "tovrel.grpc.client.join_roundtrip";

// Spans live on one thread, and a coroutine may resume on another, so each log line of a
// round trip opens its spans just around itself.
template <typename... Fields>
void log_in_roundtrip(const RoundTripContext& context, std::string_view request_id, std::string_view kind,
                      log::Level level, std::string_view message, Fields... extra) {
  if (!log::enabled(env_client_log_target, level)) return;
  std::optional<log::Span> operation;
  if (!context.operation_span.empty()) {
    operation.emplace(std::string(context.operation_span), std::initializer_list<log::Field>{
                                                               log::field("address", context.address)});
  }
  log::Span roundtrip(std::string(roundtrip_span),
                      {log::field("address", context.address), log::field("request_id", log::escape_for_log(request_id)),
                       log::field("request_kind", kind)});
  log::emit(env_client_log_target, level, message,
            {log::field("request_id", log::escape_for_log(request_id)), log::field("request_kind", kind), extra...});
}

GrpcError connection_closed() { return GrpcError(TransportError::connection_closed()); }

std::string status_source(const ::grpc::Status& status) {
  return status.error_details().empty() ? std::string("none") : log::escape_for_log(status.error_details());
}

// How the Join stream's end reaches the requests still waiting: a clean end closes their slots,
// a failure reaches each. A stream refused before any reply leaves the connection's slot, so a
// later operation may try again on a new stream. Holds the connection weakly: the connection
// holds the stream.
JoinStreamHandle::EndPolicy join_stream_end(std::weak_ptr<EnvConnection> connection) {
  return [connection = std::move(connection)](const ::grpc::Status& status, bool answered,
                                              const EnvPendingRequests& pending) -> std::optional<GrpcError> {
    if (!status.ok() && !answered) {
      // Refused (another session holds the environment, a bad token): a failed open, which the
      // operation that opened it reports, and which is no stream error to log.
      if (auto alive = connection.lock()) alive->forget_refused_stream(pending);
      return grpc_error_from_status(status);
    }
    if (status.ok()) {
      TOVREL_DEBUG(env_stream_log_target, "env join stream ended");
      return std::nullopt;
    }
    // A client that has let its connection go meets no failure of the stream: an operation
    // holds the connection while it runs, so none of its requests waits any more.
    const log::Level level = connection.expired() ? log::Level::debug : log::Level::error;
    TOVREL_LOG_EVENT(env_stream_log_target, level, "join stream error from env server",
                     log::field("code", status_code_name(status_code_from_grpc(status.error_code()))),
                     log::field("message", log::escape_for_log(status.error_message())),
                     log::field("source", status_source(status)));
    return grpc_error_from_status(status);
  };
}

}  // namespace

std::string_view join_request_kind_name(const JoinRequest& request) {
  static constexpr std::string_view names[] = {"empty", "reset", "step", "render", "close", "configure"};
  return names[request.kind.index()];
}

asio::awaitable<std::expected<JoinStreamHandle, GrpcError>> open_env_join_stream(
    std::shared_ptr<EnvConnection> connection, JoinStreamDial dial) {
  if (auto current = connection->current_stream()) co_return std::move(*current);
  auto guard = co_await connection->join_open_lock().lock();
  if (auto current = connection->current_stream()) co_return std::move(*current);

  CallMetadata metadata;
  if (auto attached = attach_token(dial.token, metadata); !attached) {
    co_return std::unexpected(std::move(attached.error()));
  }

  if (dial.channel->GetState(false) != GRPC_CHANNEL_READY) {
    auto ready = co_await connect_channel(dial.channel, channel_connect_timeout);
    if (!ready) {
      co_return std::unexpected(GrpcError::from_status(StatusCode::Unknown, "Service was not ready: " + ready.error()));
    }
  }

  auto opened = JoinStreamHandle::open(dial.channel, std::string(env_join_method), metadata, MessageLimits::service(),
                                       join_stream_end(connection));
  if (!opened) co_return std::unexpected(grpc_error_from_status(opened.error()));
  connection->replace_stream(*opened);
  // A refusal that came before the stream was stored found nothing to forget (it is kept
  // before the end policy looks at the slot).
  if (opened->refusal()) connection->forget_refused_stream(opened->pending());
  co_return std::move(*opened);
}

asio::awaitable<std::expected<JoinResponse, GrpcError>> join_roundtrip(JoinStreamHandle stream, JoinRequest request,
                                                                       RoundTripContext context) {
  const std::string request_id = request.request_id;
  const std::string_view kind = join_request_kind_name(request);

  auto exchanged = stream.round_trip(request_id, encode_to_byte_buffer(request));
  auto reply = co_await std::move(exchanged);
  if (reply) co_return std::move(*reply);
  RoundTripFailure& failure = reply.error();
  using Kind = RoundTripFailure::Kind;
  if (failure.kind == Kind::ended || failure.kind == Kind::send_failed) {
    // Too late to be answered by the server's refusal, which is what this request met all the same.
    if (auto refusal = stream.refusal()) {
      failure = RoundTripFailure{Kind::stream_failed, std::move(*refusal), {}};
    }
  }
  switch (failure.kind) {
    case Kind::ended:
      log_in_roundtrip(context, request_id, kind, log::Level::error,
                       "env join stream already ended; cannot send request");
      break;
    case Kind::refused:
      // A request over the size limit ends the stream with that status; it is this request's error.
      co_return std::unexpected(std::move(*failure.error));
    case Kind::send_failed:
      log_in_roundtrip(context, request_id, kind, log::Level::error,
                       "failed to send request because the env join stream is closed");
      break;
    case Kind::stream_failed:
      // A refused open is the operation's error, not a stream that failed under it.
      if (stream.refusal()) co_return std::unexpected(std::move(*failure.error));
      log_in_roundtrip(context, request_id, kind, log::Level::error, "env join stream returned an error status",
                       log::field("error", log::escape_for_log(failure.error->to_string())));
      co_return std::unexpected(std::move(*failure.error));
    case Kind::cancelled:
      // The caller gave the request up (its route ended): no failure of the stream, and the
      // reply, if one comes, is dropped quietly.
      log_in_roundtrip(context, request_id, kind, log::Level::debug, "env join request given up by its caller");
      co_return std::unexpected(GrpcError::cancelled("request given up by its caller"));
    case Kind::in_flight:
    case Kind::timed_out:  // neither without the options that ask for them
    case Kind::closed:
      log_in_roundtrip(context, request_id, kind, log::Level::error,
                       "env join stream closed while waiting for response");
      break;
  }
  co_return std::unexpected(connection_closed());
}

asio::awaitable<std::expected<JoinResponse, GrpcError>> join_roundtrip(std::shared_ptr<EnvConnection> connection,
                                                                       JoinRequest request, RoundTripContext context) {
  auto stream = connection->current_stream();
  if (!stream) co_return std::unexpected(GrpcError(SessionStateError::not_handshaked()));
  auto exchanged = join_roundtrip(std::move(*stream), std::move(request), context);
  co_return co_await std::move(exchanged);
}

}  // namespace tovrel::grpc_layer
