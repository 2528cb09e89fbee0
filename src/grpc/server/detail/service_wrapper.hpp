// The typed face of a service: decodes requests with our codec, calls the implementation
// (Handshake, Join, Shutdown), and encodes what it returns, straight into the frame gRPC
// sends. A Join implementation gets the incoming messages as a stream decoded on demand
// and answers with the receiving end of a channel of responses and statuses, which the
// wrapper drains onto the call. The implementation is shared by every call (shared
// ownership) and must be safe for concurrent use; handlers run on the server's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "grpc/server/service_routes.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/messages/env_v1.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "runtime/async/channel.hpp"

namespace tovrel::grpc_layer {

// A reply message with the response headers it goes out with.
template <typename Message>
struct MessageReply {
  CallMetadata metadata;
  Message message;
};

// One item of an outgoing Join stream: a response, or the status that ends the call.
template <typename Response>
using StreamItem = std::variant<Response, ::grpc::Status>;

// The outgoing Join stream: the call ends with OK when every sender is gone.
template <typename Response>
using ResponseStream = async::ChannelReceiver<StreamItem<Response>>;

// The incoming Join messages, each decoded when asked for. A message that breaks the size
// limit or does not decode ends the call with its status, which `next` also returns.
template <typename Request>
class RequestStream {
 public:
  explicit RequestStream(std::shared_ptr<ServerCall> call) : call_(std::move(call)) {}

  // The next message; nothing once the client has no more.
  asio::awaitable<std::optional<std::expected<Request, ::grpc::Status>>> next() {
    auto reading = call_->read();
    auto received = co_await std::move(reading);
    if (!received) co_return std::nullopt;
    if (!received->has_value()) co_return std::unexpected(received->error());
    auto decoded = decode_message<Request>(**received);
    if (!decoded) call_->finish(decoded.error());
    co_return decoded;
  }

 private:
  std::shared_ptr<ServerCall> call_;
};

// The messages and name of one service.
struct EnvServiceMessages {
  static constexpr std::string_view name = "tovrel.env.v1.EnvService";
  using HandshakeRequest = pb::env_v1::HandshakeRequest;
  using HandshakeResponse = pb::env_v1::HandshakeResponse;
  using JoinRequest = pb::env_v1::JoinRequest;
  using JoinResponse = pb::env_v1::JoinResponse;
  using ShutdownRequest = pb::env_v1::ShutdownRequest;
  using ShutdownResponse = pb::env_v1::ShutdownResponse;
};

struct ModelServiceMessages {
  static constexpr std::string_view name = "tovrel.model.v1.ModelService";
  using HandshakeRequest = pb::model_v1::HandshakeRequest;
  using HandshakeResponse = pb::model_v1::HandshakeResponse;
  using JoinRequest = pb::model_v1::JoinRequest;
  using JoinResponse = pb::model_v1::JoinResponse;
  using ShutdownRequest = pb::model_v1::ShutdownRequest;
  using ShutdownResponse = pb::model_v1::ShutdownResponse;
};

// What an implementation of the service described by `Messages` offers.
template <typename Impl, typename Messages>
concept ServiceImplementation =
    requires(Impl& impl, CallMetadata metadata, typename Messages::HandshakeRequest handshake,
             RequestStream<typename Messages::JoinRequest> requests, typename Messages::ShutdownRequest shutdown) {
      {
        impl.handshake(metadata, std::move(handshake))
      } -> std::same_as<asio::awaitable<
          std::expected<MessageReply<typename Messages::HandshakeResponse>, ::grpc::Status>>>;
      {
        impl.join(metadata, std::move(requests))
      } -> std::same_as<
          asio::awaitable<std::expected<ResponseStream<typename Messages::JoinResponse>, ::grpc::Status>>>;
      {
        impl.shutdown(metadata, std::move(shutdown))
      } -> std::same_as<asio::awaitable<std::expected<typename Messages::ShutdownResponse, ::grpc::Status>>>;
    };

namespace detail {

template <typename Messages, typename Impl>
asio::awaitable<UnaryOutcome> handshake_call(std::shared_ptr<Impl> impl, CallMetadata metadata,
                                             wire::SharedBytes body) {
  auto request = decode_message<typename Messages::HandshakeRequest>(body);
  if (!request) co_return std::unexpected(request.error());
  // Started outside the co_await: g++ 12 may destroy a co_await expression's temporaries twice.
  auto pending = impl->handshake(std::move(metadata), std::move(*request));
  auto reply = co_await std::move(pending);
  if (!reply) co_return std::unexpected(reply.error());
  auto frame = encode_to_byte_buffer(reply->message);
  co_return UnaryReply{std::move(reply->metadata), std::move(frame)};
}

template <typename Messages, typename Impl>
asio::awaitable<UnaryOutcome> shutdown_call(std::shared_ptr<Impl> impl, CallMetadata metadata,
                                            wire::SharedBytes body) {
  auto request = decode_message<typename Messages::ShutdownRequest>(body);
  if (!request) co_return std::unexpected(request.error());
  auto pending = impl->shutdown(std::move(metadata), std::move(*request));
  auto reply = co_await std::move(pending);
  if (!reply) co_return std::unexpected(reply.error());
  auto frame = encode_to_byte_buffer(*reply);
  co_return UnaryReply{CallMetadata{}, std::move(frame)};
}

template <typename Messages, typename Impl>
asio::awaitable<void> join_call(std::shared_ptr<Impl> impl, std::shared_ptr<ServerCall> call) {
  using JoinResponse = typename Messages::JoinResponse;
  RequestStream<typename Messages::JoinRequest> requests(call);
  auto pending = impl->join(call->metadata(), std::move(requests));
  auto admitted = co_await std::move(pending);
  if (!admitted) {
    call->finish(std::move(admitted.error()));
    co_return;
  }
  // The client sees the stream open only once the response headers arrive.
  call->send_initial_metadata({});
  auto responses = std::move(*admitted);
  for (;;) {
    auto receiving = responses.receive();
    auto item = co_await std::move(receiving);
    if (!item) break;  // every sender gone: the stream ends with OK
    if (auto* status = std::get_if<::grpc::Status>(&*item)) {
      call->finish(std::move(*status));
      co_return;
    }
    auto frame = encode_to_byte_buffer(std::get<JoinResponse>(*item));
    auto writing = call->write(std::move(frame));
    // A call that can no longer send ends here; dropping `responses` tells the session.
    if (!co_await std::move(writing)) co_return;
  }
  call->finish(::grpc::Status::OK);
}

}  // namespace detail

// The routes of the service described by `Messages` over `impl`, with `limits` on every
// message in both directions (the services use MessageLimits::service()).
template <typename Messages, typename Impl>
  requires ServiceImplementation<Impl, Messages>
ServiceRoutes wrap_service(std::shared_ptr<Impl> impl, MessageLimits limits = MessageLimits::service()) {
  ServiceRoutes routes;
  routes.name = std::string(Messages::name);
  routes.limits = limits;
  routes.methods.push_back(MethodRoute{
      routes.method_path("Handshake"), UnaryHandler([impl](CallMetadata metadata, wire::SharedBytes body) {
        return detail::handshake_call<Messages>(impl, std::move(metadata), std::move(body));
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"),
      StreamHandler([impl](std::shared_ptr<ServerCall> call) { return detail::join_call<Messages>(impl, std::move(call)); })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Shutdown"), UnaryHandler([impl](CallMetadata metadata, wire::SharedBytes body) {
        return detail::shutdown_call<Messages>(impl, std::move(metadata), std::move(body));
      })});
  return routes;
}

}  // namespace tovrel::grpc_layer
