// Routing by exact path, the unary and streaming flows, and the exact size boundaries,
// between our server and our client over a real loopback connection.
#include <gtest/gtest.h>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <future>
#include <string>

#include "grpc/client/client_calls.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"
#include "routing_fixture.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::LoopThread;
using testing::ServedRoutes;
using testing::text_of;

::grpc::ByteBuffer bytes_of(std::string text) { return to_byte_buffer(wire::SharedBytes::copy_of(text)); }

// A service whose Handshake echoes (or, for "big", replies one byte over the encoding
// limit), whose Join echoes until the client half-closes, and whose Shutdown counts calls.
ServiceRoutes echo_routes(std::string name, MessageLimits limits, std::atomic<int>* calls) {
  ServiceRoutes routes;
  routes.name = std::move(name);
  routes.limits = limits;
  routes.methods.push_back(MethodRoute{
      routes.method_path("Handshake"),
      UnaryHandler([calls, limits](CallMetadata metadata, wire::SharedBytes body) -> asio::awaitable<UnaryOutcome> {
        ++*calls;
        if (body.as_string_view() == "big") {
          co_return UnaryReply{{}, bytes_of(std::string(*limits.max_encoding + 1, 'x'))};
        }
        CallMetadata reply;
        reply.add("x-seen-token", std::string(metadata.find("authorization").value_or("")));
        co_return UnaryReply{std::move(reply), to_byte_buffer(std::move(body))};
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"), StreamHandler([calls](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        ++*calls;
        call->send_initial_metadata({});
        for (;;) {
          auto message = co_await call->read();
          if (!message || !message->has_value()) co_return;
          auto writing = call->write(to_byte_buffer(std::move(**message)));
          if (!co_await std::move(writing)) co_return;
        }
      })});
  return routes;
}

class RoutingTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t limit = 1024;
  std::atomic<int> calls{0};
  ServedRoutes served{{echo_routes("tovrel.env.v1.EnvService", MessageLimits{limit, limit}, &calls)}};
  LoopThread client;
  std::shared_ptr<::grpc::Channel> channel = served.channel();

  std::expected<UnaryResponse, ::grpc::Status> unary(std::string path, std::string body,
                                                     CallMetadata metadata = {}) {
    return client.run(unary_call(channel, std::move(path), std::move(metadata), bytes_of(std::move(body))));
  }
};

TEST_F(RoutingTest, UnaryEchoCarriesMetadataBothWays) {
  CallMetadata metadata;
  metadata.add("authorization", "secret token~");
  auto reply = unary("/tovrel.env.v1.EnvService/Handshake", "hello", metadata);
  ASSERT_TRUE(reply) << reply.error().error_message();
  EXPECT_EQ(text_of(reply->message), "hello");
  EXPECT_EQ(reply->metadata.find("x-seen-token"), "secret token~");
}

TEST_F(RoutingTest, MetadataGrpcWouldAbortOnIsRefusedBeforeAnyCall) {
  // gRPC C++ aborts the process on these; the call must fail instead, and never reach the server.
  for (std::string token : {std::string("a\tb"), std::string("line\nfeed"), std::string("del\x7f"),
                            std::string("caf\xc3\xa9"), std::string("nul\0x", 5)}) {
    CallMetadata metadata;
    metadata.add("authorization", token);
    auto reply = unary("/tovrel.env.v1.EnvService/Handshake", "x", metadata);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.error().error_message(), "invalid token");
    auto stream = client.run(ClientStream::open(channel, "/tovrel.env.v1.EnvService/Join", metadata));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().error_message(), "invalid token");
  }
  CallMetadata bad_key;
  bad_key.add("Upper", "x");
  EXPECT_EQ(unary("/tovrel.env.v1.EnvService/Handshake", "x", bad_key).error().error_message(),
            "invalid metadata entry 'Upper'");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RoutingTest, AnythingButAnExactMethodPathIsUnimplementedWithoutCallingTheHandler) {
  for (const char* path : {"/tovrel.env.v1.EnvService/Step", "/tovrel.env.v1.EnvService/handshake",
                           "/tovrel.env.v1.EnvService/Handshake/", "/tovrel.model.v1.ModelService/Join",
                           "/grpc.health.v1.Health/Check", "/TOVREL.ENV.V1.ENVSERVICE/Handshake", "/", ""}) {
    auto reply = unary(path, "x");
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(reply.error().error_message(), "") << path;
  }
  EXPECT_EQ(calls.load(), 0);
}

// Opens a call on `path`, half-closes at once without a message, and reports its status.
class NoMessageCall : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  ::grpc::Status run(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path) {
    ::grpc::GenericStub stub(channel);
    stub.PrepareBidiStreamingCall(&context_, path, ::grpc::StubOptions(), this);
    StartWritesDone();
    StartRead(&response_);
    StartCall();
    return done_.get_future().get();
  }

 private:
  void OnDone(const ::grpc::Status& status) override { done_.set_value(status); }
  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer response_;
  std::promise<::grpc::Status> done_;
};

TEST_F(RoutingTest, UnaryWithoutARequestMessageIsInternal) {
  NoMessageCall call;
  const auto status = call.run(channel, "/tovrel.env.v1.EnvService/Handshake");
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Missing request message.");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RoutingTest, AMessageOfExactlyTheLimitPassesBothWays) {
  auto reply = unary("/tovrel.env.v1.EnvService/Handshake", std::string(limit, 'a'));
  ASSERT_TRUE(reply) << reply.error().error_message();
  EXPECT_EQ(reply->message.size(), limit);
}

TEST_F(RoutingTest, ServerRefusesAnOversizedRequestAndAnOversizedReply) {
  // The client here allows anything, so the server's own checks are what answers.
  const MessageLimits unlimited{std::uint64_t{1} << 30, std::nullopt};
  auto request = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {},
                                       bytes_of(std::string(limit + 1, 'a')), unlimited));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(request.error().error_message(),
            "Error, decoded message length too large: found 1025 bytes, the limit is: 1024 bytes");

  auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, bytes_of("big"), unlimited));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(reply.error().error_message(),
            "Error, encoded message length too large: found 1025 bytes, the limit is: 1024 bytes");
}

TEST_F(RoutingTest, ClientChecksItsOwnLimitsBeforeSendingAndOnReceipt) {
  const MessageLimits small{8, 8};
  auto send = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, bytes_of("123456789"), small));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().error_message(), "Error, encoded message length too large: found 9 bytes, the limit is: 8 bytes");
  EXPECT_EQ(calls.load(), 0);

  auto receive = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, bytes_of("12345678"),
                                       MessageLimits{4, 8}));
  ASSERT_FALSE(receive);
  EXPECT_EQ(receive.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(receive.error().error_message(), "Error, decoded message length too large: found 8 bytes, the limit is: 4 bytes");
}

TEST_F(RoutingTest, JoinEchoesInOrderAndFailsTheStreamOnAnOversizedMessage) {
  const MessageLimits unlimited{std::uint64_t{1} << 30, std::nullopt};
  auto outcome = client.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Calls are started outside co_await expressions: g++ 12 may destroy their argument
    // temporaries twice.
    auto opening = ClientStream::open(channel, "/tovrel.env.v1.EnvService/Join", {}, unlimited);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::vector<std::string>{"open failed: " + opened.error().error_message()};
    auto stream = *opened;
    for (std::string body : {std::string("a"), std::string(), std::string(limit, 'b')}) {
      auto sending = stream->write(bytes_of(body));
      if (!co_await std::move(sending)) co_return seen;
      auto echoed = co_await stream->read();
      seen.push_back(echoed && echoed->has_value() ? std::to_string((*echoed)->size()) : "?");
    }
    auto oversized = stream->write(bytes_of(std::string(limit + 1, 'c')));
    (void)co_await std::move(oversized);
    auto failed = co_await stream->read();
    if (failed && !failed->has_value()) {
      seen.push_back(std::to_string(static_cast<int>(failed->error().error_code())) + " " +
                     failed->error().error_message());
    }
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         "1", "0", "1024",
                         "11 Error, decoded message length too large: found 1025 bytes, the limit is: 1024 bytes"}));
}

TEST_F(RoutingTest, SeveralJoinStreamsRunAtOnce) {
  auto outcome = client.run([&]() -> asio::awaitable<bool> {
    auto opening_first = ClientStream::open(channel, "/tovrel.env.v1.EnvService/Join", {});
    auto first = co_await std::move(opening_first);
    auto opening_second = ClientStream::open(channel, "/tovrel.env.v1.EnvService/Join", {});
    auto second = co_await std::move(opening_second);
    if (!first || !second) co_return false;
    auto two_sent = (*second)->write(bytes_of("two"));
    (void)co_await std::move(two_sent);
    auto one_sent = (*first)->write(bytes_of("one"));
    (void)co_await std::move(one_sent);
    auto one = co_await (*first)->read();
    auto two = co_await (*second)->read();
    co_return one && one->has_value() && text_of(**one) == "one" && two && two->has_value() &&
        text_of(**two) == "two";
  }());
  EXPECT_TRUE(outcome);
}

// A stream opened at start sends before any header came back; a refusal reaches its reads.
TEST_F(RoutingTest, StreamOpenedAtStartWritesAtOnceAndReadsARefusal) {
  auto outcome = client.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (const char* path : {"/tovrel.env.v1.EnvService/Join", "/tovrel.env.v1.EnvService/Nothing"}) {
      auto opening = ClientStream::open(channel, path, {}, MessageLimits::service(), ClientStream::Opening::at_start);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::vector<std::string>{"open failed"};
      auto stream = *opened;
      auto sending = stream->write(bytes_of("first"));
      (void)co_await std::move(sending);
      auto reply = co_await stream->read();
      if (reply && reply->has_value()) {
        seen.push_back(text_of(**reply));
      } else if (reply) {
        seen.push_back("status " + std::to_string(static_cast<int>(reply->error().error_code())));
      }
    }
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"first", "status 12"}));
}

TEST(RoutingShutdownTest, GracefulShutdownWaitsForAnOpenStreamUntilItEnds) {
  std::atomic<int> calls{0};
  ServedRoutes served{{echo_routes("tovrel.env.v1.EnvService", MessageLimits::service(), &calls)}};
  LoopThread client;
  auto channel = served.channel();
  auto stream = client.run(ClientStream::open(channel, "/tovrel.env.v1.EnvService/Join", {}));
  ASSERT_TRUE(stream);
  auto stopped = std::async(std::launch::async, [&] { return served.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The stream still works during the drain.
  auto echoed = client.run([&]() -> asio::awaitable<std::string> {
    auto sending = (*stream)->write(bytes_of("still here"));
    (void)co_await std::move(sending);
    auto reply = co_await (*stream)->read();
    (*stream)->writes_done();
    auto end = co_await (*stream)->read();
    co_return (reply && reply->has_value() ? text_of(**reply) : "?") + (end ? "" : "|ended");
  }());
  EXPECT_EQ(echoed, "still here|ended");
  EXPECT_TRUE(stopped.get());
}

}  // namespace
}  // namespace tovrel::grpc_layer
