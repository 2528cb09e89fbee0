#include "grpc/env/stream/join_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "grpc/client/channel_factory.hpp"
#include "grpc/errors/grpc_status.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"

namespace tovrel::grpc_layer {
namespace {

using pb::env_v1::JoinRequest;
using pb::env_v1::JoinResponse;
using RequestSender = async::ChannelSender<JoinRequest>;
using RequestReceiver = async::ChannelReceiver<JoinRequest>;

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

// Moves queued requests onto the call, one write at a time, until every sender is gone (then
// the request side of the call ends) or the call stops taking messages (then the queue is
// closed so that senders learn at once; the reader reports why the call ended).
asio::awaitable<void> run_env_join_writer(std::shared_ptr<ClientStream> stream, RequestReceiver outbound) {
  for (;;) {
    auto next = co_await outbound.receive();
    if (!next) {
      TOVREL_DEBUG(env_stream_log_target, "env join request stream finished by the client");
      stream->writes_done();
      co_return;
    }
    ::grpc::ByteBuffer body = encode_to_byte_buffer(*next);
    auto written = co_await stream->write(std::move(body));
    if (!written) {
      outbound.close();
      // A request too large to send cancels the call; make sure the reader sees its end.
      stream->cancel();
      co_return;
    }
  }
}

std::string status_source(const ::grpc::Status& status) {
  return status.error_details().empty() ? std::string("none") : log::escape_for_log(status.error_details());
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

  // Not a structured binding: g++ 12 frees those twice in a coroutine frame.
  auto queue = async::make_channel<JoinRequest>(join_outbound_capacity);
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

  std::string method(env_join_method);
  // The first request goes out without waiting for the server's headers: servers that send
  // them only with their first reply would otherwise never hear it.
  auto opened = co_await ClientStream::open(dial.channel, std::move(method), std::move(metadata),
                                            MessageLimits::service(), ClientStream::Opening::at_start);
  if (!opened) co_return std::unexpected(grpc_error_from_status(opened.error()));
  std::shared_ptr<ClientStream> stream = std::move(*opened);

  EnvPendingRequests pending;
  const auto executor = co_await asio::this_coro::executor;
  // In the slot before the reader starts: a refusal it reads must find it there to forget it.
  connection->replace_stream(JoinStreamHandle{std::move(queue.first), pending});
  asio::co_spawn(executor, run_env_join_writer(stream, std::move(queue.second)), asio::detached);
  spawn_env_join_reader(executor, std::move(stream), std::move(pending), connection);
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
    log_in_roundtrip(context, request_id, kind, log::Level::error, "env join stream already ended; cannot send request");
    co_return std::unexpected(connection_closed());
  }

  auto sent = co_await handle->outbound.send(std::move(request));
  if (!sent) {
    log_in_roundtrip(context, request_id, kind, log::Level::error,
                     "failed to send request because the env join stream is closed");
    handle->pending.withdraw(request_id);
    co_return std::unexpected(connection_closed());
  }

  auto outcome = co_await reply->receive();
  if (!outcome) {
    log_in_roundtrip(context, request_id, kind, log::Level::error, "env join stream closed while waiting for response");
    co_return std::unexpected(connection_closed());
  }
  if (!outcome->has_value()) {
    log_in_roundtrip(context, request_id, kind, log::Level::error, "env join stream returned an error status",
                     log::field("error", log::escape_for_log(outcome->error().to_string())));
    co_return std::unexpected(std::move(outcome->error()));
  }
  co_return std::move(**outcome);
}

void spawn_env_join_reader(const asio::any_io_executor& executor, std::shared_ptr<ClientStream> stream,
                           EnvPendingRequests pending, std::weak_ptr<EnvConnection> connection) {
  asio::co_spawn(executor, run_env_join_reader(std::move(stream), std::move(pending), std::move(connection)),
                 asio::detached);
}

// Each reply is decoded and handed over on the gRPC thread that received it (handing over
// only posts to the waiting request's executor). The reader leaves that thread before it
// ends: its end drops what may be the last handle of the stream, and with it the channel.
asio::awaitable<void> run_env_join_reader(std::shared_ptr<ClientStream> stream, EnvPendingRequests pending,
                                          std::weak_ptr<EnvConnection> connection) {
  const auto executor = co_await asio::this_coro::executor;
  bool answered = false;
  for (;;) {
    auto item = co_await stream->read(ReadResumption::on_grpc_thread);
    if (!item) {
      TOVREL_DEBUG(env_stream_log_target, "env join stream ended");
      pending.deliver_end();
      auto leaving = asio::post(executor, asio::use_awaitable);
      co_await std::move(leaving);
      co_return;
    }
    std::optional<::grpc::Status> failure;
    if (item->has_value()) {
      auto response = decode_message<JoinResponse>(**item);
      if (response) {
        answered = true;
        pending.deliver_response(std::move(*response));
        continue;
      }
      // A reply we cannot read ends the call: nothing later on it can be trusted.
      stream->cancel();
      failure = std::move(response.error());
    } else {
      failure = std::move(item->error());
    }
    if (!answered) {
      // Refused (another session holds the environment, a bad token): a later operation may
      // try again on a new stream.
      if (auto alive = connection.lock()) alive->forget_refused_stream(pending);
    }
    TOVREL_ERROR(env_stream_log_target, "join stream error from env server",
                 log::field("code", status_code_name(status_code_from_grpc(failure->error_code()))),
                 log::field("message", log::escape_for_log(failure->error_message())),
                 log::field("source", status_source(*failure)));
    pending.deliver_failure(grpc_error_from_status(*failure));
    // Made before its co_await: g++ 12 may destroy a co_await expression's temporaries twice.
    auto leaving = asio::post(executor, asio::use_awaitable);
    co_await std::move(leaving);
    co_return;
  }
}

}  // namespace tovrel::grpc_layer
