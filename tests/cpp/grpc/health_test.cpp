// The health service as a model server mounts it, and its absence on an environment server.
#include <gtest/gtest.h>

#include "grpc/health/health_service.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "routing_fixture.hpp"
#include "support/blocking_client_stream.hpp"

namespace tovrel::grpc_layer {
namespace {

using pb::health_v1::HealthCheckRequest;
using pb::health_v1::HealthCheckResponse;
using testing::LoopThread;
using testing::ServedRoutes;
using Stream = tovrel::testing::BlockingClientStream;

// Routes that carry only a service name and the service's message limits, enough to place a second
// named service beside health on the same server.
ServiceRoutes model_stub() {
  ServiceRoutes routes;
  routes.name = "tovrel.model.v1.ModelService";
  routes.limits = MessageLimits::service();
  return routes;
}

// Sends one unary Check for `name` and returns the decoded serving status, or the call's gRPC
// status when the call itself fails.
std::expected<ServingStatus, ::grpc::Status> check(LoopThread& client, std::shared_ptr<::grpc::Channel> channel,
                                                   std::string name) {
  auto reply = client.run(unary_call(channel, "/grpc.health.v1.Health/Check", {},
                                     encode_to_byte_buffer(HealthCheckRequest{std::move(name)})));
  if (!reply) return std::unexpected(reply.error());
  auto response = wire::decode<HealthCheckResponse>(reply->message);
  EXPECT_TRUE(response);
  return response->status;
}

// Only the empty name, meaning the whole server, is registered: even the model service that is
// mounted here and the health service itself answer NOT_FOUND.
TEST(HealthTest, OnlyTheWholeServerIsRegisteredAsServing) {
  auto health = build_health_service();
  ServedRoutes served{{health->routes(), model_stub()}};
  LoopThread client;
  auto channel = served.channel();
  EXPECT_EQ(check(client, channel, ""), ServingStatus::SERVING);
  // "x" stands for a name that no route carries, checked next to the two names that are mounted.
  for (const char* name : {"tovrel.model.v1.ModelService", "grpc.health.v1.Health", "x"}) {
    auto missing = check(client, channel, name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(missing.error().error_message(), "service not registered");
  }
}

TEST(HealthTest, AnUndecodableRequestIsInternalWithTheDecoderText) {
  ServedRoutes served{{build_health_service()->routes()}};
  LoopThread client;
  // Field 1 claims 30 bytes and carries 3.
  auto reply = client.run(unary_call(served.channel(), "/grpc.health.v1.Health/Check", {},
                                     to_byte_buffer(wire::SharedBytes::copy_of(std::string_view("\x0a\x1e" "abc", 5)))));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::INTERNAL);
  // Only the prefix is fixed; the rest of the message is the decoder's own text and is printed
  // when the check fails.
  EXPECT_TRUE(reply.error().error_message().starts_with("failed to decode Protobuf message: ")) << reply.error().error_message();
}

TEST(HealthTest, HealthKeepsTheFrameworkDefaultDecodingLimit) {
  ServedRoutes served{{build_health_service()->routes()}};
  LoopThread client;
  // The string alone is as long as the limit, so the encoded request exceeds it by its field tag
  // and length prefix: 4194304 + 5 = 4194309, the size the error reports.
  auto reply = client.run(unary_call(served.channel(), "/grpc.health.v1.Health/Check", {},
                                     encode_to_byte_buffer(HealthCheckRequest{std::string(4194304, 'a')})));

  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(reply.error().error_message(),
            "Error, decoded message length too large: found 4194309 bytes, the limit is: 4194304 bytes");
}

// Watch is server-streaming: one request, then the server's messages.
TEST(HealthTest, WatchSendsTheCurrentStatusThenEachChangeAndEndsWithTheServer) {
  auto health = build_health_service();
  ServedRoutes served{{health->routes(), model_stub()}};

  // Watch is opened as a stream even though the client sends only one request.
  auto stream = Stream::open(served.channel(), "/grpc.health.v1.Health/Watch");
  ASSERT_TRUE(stream);
  auto next_status = [&]() -> std::optional<ServingStatus> {
    auto message = (*stream)->read();
    if (!message || !message->has_value()) return std::nullopt;
    return wire::decode<HealthCheckResponse>(**message)->status;
  };
  // writes_done closes the client side after the single request; the server keeps streaming.
  ASSERT_TRUE((*stream)->write(encode_to_byte_buffer(HealthCheckRequest{""})));
  (*stream)->writes_done();
  // The first message is the status at the time of the request, before any change.
  EXPECT_EQ(next_status(), ServingStatus::SERVING);
  // A change in the registry reaches the open watch as a new message without another request.
  health->registry()->set_status("", ServingStatus::NOT_SERVING);
  EXPECT_EQ(next_status(), ServingStatus::NOT_SERVING);

  // A watch would otherwise hold a graceful shutdown open for ever.
  EXPECT_TRUE(served.stop());
  auto end = (*stream)->read();
  // A read that ends the stream yields an error in place of a message; stopping the server ends
  // the watch as UNAVAILABLE.
  ASSERT_TRUE(end && !end->has_value());
  EXPECT_EQ(end->error().error_code(), ::grpc::StatusCode::UNAVAILABLE);
}

// An unknown name ends the stream at once with NOT_FOUND and no status message, so the first read
// already carries the error.
TEST(HealthTest, WatchOfAnUnregisteredNameIsNotFound) {
  ServedRoutes served{{build_health_service()->routes()}};
  auto stream = Stream::open(served.channel(), "/grpc.health.v1.Health/Watch");
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->write(encode_to_byte_buffer(HealthCheckRequest{"nope"})));
  auto outcome = (*stream)->read();
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(outcome->error().error_message(), "service not registered");
}

// A server with no health routes has no Check method at all, so the call fails with UNIMPLEMENTED
// instead of NOT_FOUND.
TEST(HealthTest, AServerWithoutTheHealthServiceAnswersUnimplemented) {
  ServiceRoutes env;
  env.name = "tovrel.env.v1.EnvService";
  ServedRoutes served{{env}};
  LoopThread client;
  auto reply = check(client, served.channel(), "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace tovrel::grpc_layer
