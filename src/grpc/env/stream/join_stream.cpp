#include "grpc/env/stream/join_stream.hpp"

#include <atomic>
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
// round trip opens its spans just around itself. A failed round trip returns its error to
// the caller, who raises or reports it: its lines are DEBUG, for following a failure, not
// for announcing it a second time.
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

// Runs on the thread that drives the client queue: each reply is decoded and handed to its
// waiter there; the end of the stream reaches every request still waiting.
// Holds the connection weakly: the connection holds the stream. `refused` is raised before the
// stream is forgotten, for an opener that stores the stream only after a refusal came.
ClientStreamHandlers join_reply_handlers(std::weak_ptr<EnvConnection> connection, EnvPendingRequests pending,
                                         std::shared_ptr<std::atomic<bool>> refused) {
  ClientStreamHandlers handlers;
  handlers.on_message = [pending](wire::SharedBytes body) -> std::optional<::grpc::Status> {
    auto response = decode_message<JoinResponse>(body);
    // A reply we cannot read ends the call: nothing later on it can be trusted.
    if (!response) return std::move(response.error());
    pending.deliver_response(std::move(*response));
    return std::nullopt;
  };
  handlers.on_end = [connection = std::move(connection), pending, refused](::grpc::Status status, bool answered) {
    if (!status.ok() && !answered) {
      // Refused (another session holds the environment, a bad token): a later operation may
      // try again on a new stream.
      refused->store(true);
      if (auto alive = connection.lock()) alive->forget_refused_stream(pending);
    }
    if (status.ok()) {
      TOVREL_DEBUG(env_stream_log_target, "env join stream ended");
      pending.deliver_end();
      return;
    }
    // Every waiting round trip, and every later one, fails with this status and hands it to
    // its caller: logged above DEBUG, one failure would be reported twice.
    TOVREL_DEBUG(env_stream_log_target, "join stream error from env server",
                 log::field("code", status_code_name(status_code_from_grpc(status.error_code()))),
                 log::field("message", log::escape_for_log(status.error_message())),
                 log::field("source", status_source(status)));
    pending.deliver_failure(grpc_error_from_status(status));
  };
  return handlers;
}

}  // namespace

std::string_view join_request_kind_name(const JoinRequest& request) {
  static constexpr std::string_view names[] = {"empty", "reset", "step", "render", "close", "configure"};
  return names[request.kind.index()];
}

asio::awaitable<std::expected<void, GrpcError>> open_env_join_stream(std::shared_ptr<EnvConnection> connection,
                                                                     JoinStreamDial dial) {
  if (connection->current_stream()) co_return std::expected<void, GrpcError>{};
  auto guard = co_await connection->join_open_lock().lock();
  if (connection->current_stream()) co_return std::expected<void, GrpcError>{};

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

  EnvPendingRequests pending;
  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto opened = ClientStreamCore::open(dial.channel, std::string(env_join_method), metadata, MessageLimits::service(),
                                       join_reply_handlers(connection, pending, refused));
  if (!opened) co_return std::unexpected(grpc_error_from_status(opened.error()));
  connection->replace_stream(JoinStreamHandle{std::move(*opened), pending});
  // A refusal that came before the stream was stored found nothing to forget.
  if (refused->load()) connection->forget_refused_stream(pending);
  co_return std::expected<void, GrpcError>{};
}

asio::awaitable<std::expected<JoinResponse, GrpcError>> join_roundtrip(std::shared_ptr<EnvConnection> connection,
                                                                       JoinRequest request, RoundTripContext context) {
  const std::string request_id = request.request_id;
  const std::string_view kind = join_request_kind_name(request);

  auto handle = connection->current_stream();
  if (!handle) co_return std::unexpected(GrpcError(SessionStateError::not_handshaked()));

  auto reply = handle->pending.expect(request_id);
  if (!reply) {
    log_in_roundtrip(context, request_id, kind, log::Level::debug, "env join stream already ended; cannot send request");
    co_return std::unexpected(connection_closed());
  }

  // Started on this thread: no task or thread stands between the caller and gRPC.
  auto sent = handle->stream->write(encode_to_byte_buffer(request));
  if (!sent) {
    handle->pending.withdraw(request_id);
    // A request over the size limit ends the stream with that status; it is this request's error.
    if (sent.error().error_code() == ::grpc::StatusCode::OUT_OF_RANGE ||
        sent.error().error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
      co_return std::unexpected(grpc_error_from_status(sent.error()));
    }
    log_in_roundtrip(context, request_id, kind, log::Level::debug,
                     "failed to send request because the env join stream is closed");
    co_return std::unexpected(connection_closed());
  }

  auto outcome = co_await reply->receive();
  if (!outcome) {
    log_in_roundtrip(context, request_id, kind, log::Level::debug, "env join stream closed while waiting for response");
    co_return std::unexpected(connection_closed());
  }
  if (!outcome->has_value()) {
    log_in_roundtrip(context, request_id, kind, log::Level::debug, "env join stream returned an error status",
                     log::field("error", log::escape_for_log(outcome->error().to_string())));
    co_return std::unexpected(std::move(outcome->error()));
  }
  co_return std::move(**outcome);
}

}  // namespace tovrel::grpc_layer
