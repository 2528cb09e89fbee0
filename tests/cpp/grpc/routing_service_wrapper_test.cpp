// The typed service wrapper between the router and an implementation: decoding, reply
// encoding, response headers, and draining a Join response channel onto the call.
// The implementation is a small stand-in whose replies each test can steer (a refused Join,
// an aborted stream), which the real environment server does not offer on demand.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "grpc/server/detail/service_wrapper.hpp"
#include "grpc/stream/stream.hpp"
#include "routing_fixture.hpp"
#include "support/blocking_client_stream.hpp"

namespace tovrel::grpc_layer {
namespace {

namespace env = pb::env_v1;
using testing::LoopThread;
using testing::ServedRoutes;
using Stream = tovrel::testing::BlockingClientStream;

// Answers each Join request with an empty configure reply carrying its id; the id "fail"
// ends the stream with ABORTED; the metadata entry "busy" refuses the Join outright.
class StandInEnvServer {
 public:
  // The call is accepted only when the authorization entry is exactly "t"; otherwise
  // UNAUTHENTICATED is returned before the request is looked at.
  asio::awaitable<std::expected<MessageReply<env::HandshakeResponse>, ::grpc::Status>> handshake(
      CallMetadata metadata, env::HandshakeRequest request) {
    if (metadata.find("authorization") != "t") {
      co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid token"));
    }
    env::HandshakeResponse response;
    // compatible is true only when the request has a base naming tovrel-wire-v1; a missing base
    // gives false.
    response.base.emplace().compatible = request.base && request.base->protocol_generation == "tovrel-wire-v1";
    CallMetadata headers;
    // A response header that the handshake test reads back.
    headers.add("x-served-by", "stand-in");
    co_return MessageReply<env::HandshakeResponse>{std::move(headers), std::move(response)};
  }

  // The returned receiver is drained onto the call by the wrapper, while a detached session
  // coroutine fills its channel of 64 items.
  asio::awaitable<std::expected<ResponseStream<env::JoinResponse>, ::grpc::Status>> join(
      CallMetadata metadata, RequestStream<env::JoinRequest> requests) {
    // The refusal comes before any channel exists, so the client sees this status without any
    // message.
    if (metadata.find("busy")) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"));
    auto [sender, receiver] = async::make_channel<StreamItem<env::JoinResponse>>(64);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, session(std::move(requests), std::move(sender)), asio::detached);
    co_return std::move(receiver);
  }

  asio::awaitable<std::expected<env::ShutdownResponse, ::grpc::Status>> shutdown(CallMetadata,
                                                                                 env::ShutdownRequest request) {
    env::ShutdownResponse response;
    // A request with no base gets "bye: " followed by an empty reason.
    response.base.emplace().message = "bye: " + (request.base ? request.base->reason : std::string());
    co_return response;
  }

 private:
  // Answers each request in turn until the request stream ends or fails, or until a send fails
  // because the receiving side is gone.
  static asio::awaitable<void> session(RequestStream<env::JoinRequest> requests,
                                       async::ChannelSender<StreamItem<env::JoinResponse>> replies) {
    for (;;) {
      auto reading = requests.next();
      auto request = co_await std::move(reading);
      if (!request || !request->has_value()) co_return;
      StreamItem<env::JoinResponse> item;
      if ((*request)->request_id == "fail") {
        // A status item in the channel ends the call with that status, after the replies queued
        // before it.
        item = ::grpc::Status(::grpc::StatusCode::ABORTED, "session failed");
      } else {
        env::JoinResponse response;
        response.kind = env::ConfigureEnvResponse{};
        response.request_id = (*request)->request_id;
        item = std::move(response);
      }
      auto sending = replies.send(std::move(item));
      // Awaiting the send holds the session back while the channel is full.
      if (!co_await std::move(sending)) co_return;
    }
  }
};

// Checks at compile time that StandInEnvServer has every handler EnvServiceMessages requires.
static_assert(ServiceImplementation<StandInEnvServer, EnvServiceMessages>);

class ServiceWrapperTest : public ::testing::Test {
 protected:
  // The server listens on an ephemeral local port, and the channel targets the address it actually
  // bound.
  ServedRoutes served{{wrap_service<EnvServiceMessages>(std::make_shared<StandInEnvServer>())}};
  // Client coroutines run on their own loop, apart from the loop serving handlers.
  LoopThread client;
  std::shared_ptr<::grpc::Channel> channel = served.channel();

  ::grpc::ByteBuffer join_request(std::string id) {
    env::JoinRequest request;
    // Only the id matters here; the session echoes it in a configure reply.
    request.kind = env::ConfigureEnvRequest{"2026.06-0.1.0-rc.10"};
    request.request_id = std::move(id);
    return encode_to_byte_buffer(request);
  }
};

TEST_F(ServiceWrapperTest, HandshakeDecodesCallsAndEncodesWithResponseHeaders) {
  env::HandshakeRequest request;
  request.base.emplace().protocol_generation = "tovrel-wire-v1";
  CallMetadata metadata;
  metadata.add("authorization", "t");
  // The method path selects the handshake handler through the router.
  auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", metadata, encode_to_byte_buffer(request)));
  ASSERT_TRUE(reply) << reply.error().error_message();
  EXPECT_EQ(reply->metadata.find("x-served-by"), "stand-in");
  auto response = wire::decode<env::HandshakeResponse>(reply->message);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->base && response->base->compatible);

  // Without the authorization entry the same request is refused.
  auto refused = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, encode_to_byte_buffer(request)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(ServiceWrapperTest, UndecodableRequestsAreInternalWithTheDecoderText) {
  // Field 1 (base) claims 9 bytes and carries 1.
  const auto garbage = [] { return to_byte_buffer(wire::SharedBytes::copy_of(std::string_view("\x0a\x09\x01", 3))); };
  // The decode fails before the handler runs, and the call ends INTERNAL with the decoder's text.
  auto unary = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Shutdown", {}, garbage()));
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(unary.error().error_message().starts_with("failed to decode Protobuf message: ")) << unary.error().error_message();

  auto stream = Stream::open(channel, "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(stream);
  (void)(*stream)->write(garbage());
  auto streamed = (*stream)->read();
  ASSERT_TRUE(streamed && !streamed->has_value());
  EXPECT_EQ(streamed->error().error_code(), ::grpc::StatusCode::INTERNAL);
  // On the stream, the decoder's text names the message type, JoinRequest.
  EXPECT_TRUE(streamed->error().error_message().starts_with("failed to decode Protobuf message: JoinRequest."))
      << streamed->error().error_message();
}

TEST_F(ServiceWrapperTest, JoinDrainsTheResponseChannelAndEndsWithItsStatusOrOk) {
  // Every message up to how the call ended: its status text, or "OK".
  const auto drain = [](Stream& stream) {
    std::vector<std::string> seen;
    for (;;) {
      auto message = stream.read();
      // A read with no value means the call finished with OK; a value holding an error is the
      // final non-OK status.
      if (!message) {
        seen.push_back("OK");
        return seen;
      }
      if (!message->has_value()) {
        seen.push_back(message->error().error_message());
        return seen;
      }
      auto response = wire::decode<env::JoinResponse>(**message);
      seen.push_back(response ? response->request_id : "undecodable");
    }
  };
  auto failing = Stream::open(channel, "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(failing);
  // The first two replies arrive in order before the third id makes the session end the call with
  // ABORTED.
  for (const char* id : {"grpc-req-1", "grpc-req-2", "fail"}) ASSERT_TRUE((*failing)->write(join_request(id)));
  EXPECT_EQ(drain(**failing), (std::vector<std::string>{"grpc-req-1", "grpc-req-2", "session failed"}));

  // Half-closing ends the session, whose dropped sender ends the call with OK.
  auto clean = Stream::open(channel, "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(clean);
  ASSERT_TRUE((*clean)->write(join_request("only")));
  (*clean)->writes_done();
  // The reply to "only" still arrives before the call ends.
  EXPECT_EQ(drain(**clean), (std::vector<std::string>{"only", "OK"}));
}

TEST_F(ServiceWrapperTest, ARefusedJoinEndsWithItsStatusBeforeAnyReply) {
  CallMetadata metadata;
  metadata.add("busy", "1");
  auto stream = Stream::open(channel, "/tovrel.env.v1.EnvService/Join", metadata);
  ASSERT_TRUE(stream);
  (void)(*stream)->write(join_request("refused"));
  auto refused = (*stream)->read();
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused->error().error_message(), "busy");
}

TEST_F(ServiceWrapperTest, ShutdownRepliesWithTheEncodedResponse) {
  env::ShutdownRequest request;
  request.base.emplace().reason = "done";
  auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Shutdown", {}, encode_to_byte_buffer(request)));
  ASSERT_TRUE(reply);
  // The reply is decoded from the message and carries the reason sent.
  EXPECT_EQ(wire::decode<env::ShutdownResponse>(reply->message)->base->message, "bye: done");
}

}  // namespace
}  // namespace tovrel::grpc_layer
