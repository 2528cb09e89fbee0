// Routing by exact path, the unary and streaming flows, and the exact size boundaries,
// between our server and our client over a real loopback connection.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "routing_fixture.hpp"
#include "support/blocking_client_stream.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::LoopThread;
using testing::ServedRoutes;
using testing::text_of;
using Stream = tovrel::testing::BlockingClientStream;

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
        // The count rises before any other step, so a test that expects zero calls shows the
        // handler was never entered.
        ++*calls;
        if (body.as_string_view() == "big") {
          // This reads `*limits.max_encoding`, so it needs that limit to be set. With 1024 it
          // replies 1025 bytes, which the server's own encoding check then refuses.
          co_return UnaryReply{{}, bytes_of(std::string(*limits.max_encoding + 1, 'x'))};
        }
        CallMetadata reply;
        // The handler returns the authorization value under another key, so the client can see the
        // metadata arrived. A missing key gives an empty value.
        reply.add("x-seen-token", std::string(metadata.find("authorization").value_or("")));
        co_return UnaryReply{std::move(reply), to_byte_buffer(std::move(body))};
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"), StreamHandler([calls](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        ++*calls;
        call->send_initial_metadata({});
        for (;;) {
          auto message = co_await call->read();
          // The handler ends when either the outer or the inner result of the read is empty. This
          // happens at the client's half-close as well as on a failed read, and returning lets the
          // call end.
          if (!message || !message->has_value()) co_return;
          auto writing = call->write(to_byte_buffer(std::move(**message)));
          // Each echo is awaited before the next read, so replies keep request order. A failed
          // write also ends the handler.
          if (!co_await std::move(writing)) co_return;
        }
      })});
  return routes;
}

class RoutingTest : public ::testing::Test {
 protected:
  // One value serves as both message limits, so the size tests can cross the boundary at limit =
  // 1024 and limit + 1 = 1025 bytes.
  static constexpr std::uint64_t limit = 1024;
  std::atomic<int> calls{0};
  // Members are built in declaration order and destroyed in reverse, so `calls` exists before the
  // handlers capture its address and outlives the server that runs them.
  ServedRoutes served{{echo_routes("tovrel.env.v1.EnvService", MessageLimits{limit, limit}, &calls)}};
  LoopThread client;
  std::shared_ptr<::grpc::Channel> channel = served.channel();

  // No limits are passed here, so `unary_call`'s own defaults apply. The size tests pass their
  // limits explicitly instead.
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
    // Each token holds a tab, a line feed, DEL, non-ASCII bytes or a NUL. The NUL case is built
    // with an explicit length of 5, so the "x" after it stays in the string.
    CallMetadata metadata;
    metadata.add("authorization", token);
    auto reply = unary("/tovrel.env.v1.EnvService/Handshake", "x", metadata);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.error().error_message(), "invalid token");
    // Opening a stream meets the same refusal as a unary call.
    auto stream = Stream::open(channel, "/tovrel.env.v1.EnvService/Join", metadata);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().error_message(), "invalid token");
  }
  CallMetadata bad_key;
  // An upper-case key is refused on its own, and the message names the key.
  bad_key.add("Upper", "x");
  EXPECT_EQ(unary("/tovrel.env.v1.EnvService/Handshake", "x", bad_key).error().error_message(),
            "invalid metadata entry 'Upper'");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RoutingTest, AnythingButAnExactMethodPathIsUnimplementedWithoutCallingTheHandler) {
  for (const char* path : {"/tovrel.env.v1.EnvService/Step", "/tovrel.env.v1.EnvService/handshake",
                           "/tovrel.env.v1.EnvService/Handshake/", "/tovrel.model.v1.ModelService/Join",
                           "/grpc.health.v1.Health/Check", "/TOVREL.ENV.V1.ENVSERVICE/Handshake", "/", ""}) {
    // The cases are an unregistered method, the wrong letter case, a trailing slash, a method
    // under another service, a service not served at all, an upper-cased service, the root and an
    // empty path. Each case gets UNIMPLEMENTED with an empty message.
    auto reply = unary(path, "x");
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(reply.error().error_message(), "") << path;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RoutingTest, UnaryWithoutARequestMessageIsInternal) {
  // A call that half-closes at once without a message, as no unary client would.
  auto call = Stream::open(channel, "/tovrel.env.v1.EnvService/Handshake");
  ASSERT_TRUE(call);
  (*call)->writes_done();
  const auto end = (*call)->read();
  // An outer value whose inner result holds no message is the call's final status.
  ASSERT_TRUE(end && !end->has_value());
  EXPECT_EQ(end->error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(end->error().error_message(), "Missing request message.");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(RoutingTest, AMessageOfExactlyTheLimitPassesBothWays) {
  // A message of exactly 1024 bytes passes the server's decode check and, echoed, its encode
  // check. The limits therefore include the boundary value.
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

  // The body "big" makes the handler answer 1025 bytes, and the server refuses its own reply.
  auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, bytes_of("big"), unlimited));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(reply.error().error_message(),
            "Error, encoded message length too large: found 1025 bytes, the limit is: 1024 bytes");
}

TEST_F(RoutingTest, ClientChecksItsOwnLimitsBeforeSendingAndOnReceipt) {
  // Both limits are 8. The 9-byte body exceeds the send limit, so the call fails on the client and
  // `calls` stays 0.
  const MessageLimits small{8, 8};
  auto send = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, bytes_of("123456789"), small));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().error_message(), "Error, encoded message length too large: found 9 bytes, the limit is: 8 bytes");
  EXPECT_EQ(calls.load(), 0);

  // With limits {4, 8} the 8-byte body passes the send limit of 8. The server echoes it, and the
  // client's receive limit of 4 refuses the 8 bytes that come back.
  auto receive = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Handshake", {}, bytes_of("12345678"),
                                       MessageLimits{4, 8}));
  ASSERT_FALSE(receive);
  EXPECT_EQ(receive.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(receive.error().error_message(), "Error, decoded message length too large: found 8 bytes, the limit is: 4 bytes");
}

TEST_F(RoutingTest, JoinEchoesInOrderAndFailsTheStreamOnAnOversizedMessage) {
  const MessageLimits unlimited{std::uint64_t{1} << 30, std::nullopt};
  auto opened = Stream::open(channel, "/tovrel.env.v1.EnvService/Join", {}, unlimited);
  ASSERT_TRUE(opened) << opened.error().error_message();
  auto& stream = **opened;
  std::vector<std::string> seen;
  // The bodies are 1, 0 and 1024 bytes long, so the empty message must round-trip too.
  for (std::string body : {std::string("a"), std::string(), std::string(limit, 'b')}) {
    ASSERT_TRUE(stream.write(bytes_of(body)));
    auto echoed = stream.read();
    // "?" records a missing echo, so the final comparison shows where the stream went wrong.
    seen.push_back(echoed && echoed->has_value() ? std::to_string((*echoed)->size()) : "?");
  }
  (void)stream.write(bytes_of(std::string(limit + 1, 'c')));
  auto failed = stream.read();
  if (failed && !failed->has_value()) {
    seen.push_back(std::to_string(static_cast<int>(failed->error().error_code())) + " " +
                   failed->error().error_message());
  }
  // 11 is the numeric value of OUT_OF_RANGE.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1", "0", "1024",
                      "11 Error, decoded message length too large: found 1025 bytes, the limit is: 1024 bytes"}));
}

TEST_F(RoutingTest, SeveralJoinStreamsRunAtOnce) {
  auto first = Stream::open(channel, "/tovrel.env.v1.EnvService/Join");
  auto second = Stream::open(channel, "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(first && second);
  // Writing to the second stream first and reading the first stream first shows that each echo
  // goes to its own stream and that neither stream waits on the other.
  ASSERT_TRUE((*second)->write(bytes_of("two")));
  ASSERT_TRUE((*first)->write(bytes_of("one")));
  auto one = (*first)->read();
  auto two = (*second)->read();
  ASSERT_TRUE(one && one->has_value() && two && two->has_value());
  EXPECT_EQ(text_of(**one), "one");
  EXPECT_EQ(text_of(**two), "two");
}

// A stream writes before any header came back; a refusal reaches its reads.
TEST_F(RoutingTest, AStreamWritesAtOnceAndReadsARefusal) {
  std::vector<std::string> seen;
  // Opening succeeds even for the unregistered "Nothing". Its refusal only reaches the read, as
  // 12, UNIMPLEMENTED.
  for (const char* path : {"/tovrel.env.v1.EnvService/Join", "/tovrel.env.v1.EnvService/Nothing"}) {
    auto stream = Stream::open(channel, path);
    ASSERT_TRUE(stream);
    (void)(*stream)->write(bytes_of("first"));
    auto reply = (*stream)->read();
    if (reply && reply->has_value()) {
      seen.push_back(text_of(**reply));
    } else if (reply) {
      seen.push_back("status " + std::to_string(static_cast<int>(reply->error().error_code())));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "status 12"}));
}

TEST(RoutingShutdownTest, GracefulShutdownWaitsForAnOpenStreamUntilItEnds) {
  std::atomic<int> calls{0};
  ServedRoutes served{{echo_routes("tovrel.env.v1.EnvService", MessageLimits::service(), &calls)}};
  auto opened = Stream::open(served.channel(), "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(opened);
  auto& stream = **opened;
  // One echo first, so the server runs the call before its shutdown starts.
  ASSERT_TRUE(stream.write(bytes_of("first")));
  auto first = stream.read();
  ASSERT_TRUE(first && first->has_value());
  // `stop` blocks while the stream is open, so it runs on another thread.
  auto stopped = std::async(std::launch::async, [&] { return served.stop(); });
  // Still pending after 300 ms means the stop is waiting for the open stream.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The stream still works during the drain.
  ASSERT_TRUE(stream.write(bytes_of("still here")));
  auto reply = stream.read();
  stream.writes_done();
  auto end = stream.read();
  // After `writes_done` the handler's read ends and it returns, so the next read yields the end of
  // the call rather than a message.
  EXPECT_EQ((reply && reply->has_value() ? text_of(**reply) : "?") + (end ? "" : "|ended"), "still here|ended");
  // The stop completes, returning true, once the stream has ended.
  EXPECT_TRUE(stopped.get());
}

}  // namespace
}  // namespace tovrel::grpc_layer
