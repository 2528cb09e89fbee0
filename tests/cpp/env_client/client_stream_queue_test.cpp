// The client stream core's write queue against our own echo server over a real loopback
// connection: more writes than a server's write queue holds, from two threads at once, go out
// in each writer's order and all before the half-close; writing after the half-close fails
// with "stream closed"; the call then ends with OK after the last echo.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../grpc/routing_fixture.hpp"
#include "grpc/transport/transport.hpp"
#include "support/blocking_client_stream.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::ServedRoutes;
using testing::text_of;
using Stream = tovrel::testing::BlockingClientStream;

::grpc::ByteBuffer bytes_of(std::string text) { return to_byte_buffer(wire::SharedBytes::copy_of(text)); }

// Join echoes every message until the client half-closes.
ServiceRoutes echo_routes() {
  ServiceRoutes routes;
  routes.name = "tovrel.env.v1.EnvService";
  routes.limits = MessageLimits::service();
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"), StreamHandler([](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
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

TEST(ClientStreamQueue, QueuedWritesFromTwoThreadsAllGoOutInOrderBeforeTheHalfClose) {
  constexpr int per_writer = 3 * static_cast<int>(ServerCall::write_queue_capacity);
  ServedRoutes served{{echo_routes()}};
  auto opened = Stream::open(served.channel(), "/tovrel.env.v1.EnvService/Join");
  ASSERT_TRUE(opened);
  auto& stream = **opened;
  std::vector<std::thread> writers;
  for (const char* tag : {"a", "b"}) {
    writers.emplace_back([&stream, tag] {
      for (int i = 0; i < per_writer; ++i) ASSERT_TRUE(stream.write(bytes_of(tag + std::to_string(i))));
    });
  }
  for (auto& writer : writers) writer.join();
  stream.writes_done();
  auto late = stream.write(bytes_of("late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_message(), "stream closed");

  std::map<std::string, std::vector<int>> by_tag;
  bool ended_ok = false;
  for (;;) {
    auto echoed = stream.read();
    if (!echoed) {
      ended_ok = true;
      break;
    }
    ASSERT_TRUE(echoed->has_value()) << echoed->error().error_message();
    const std::string text = text_of(**echoed);
    by_tag[text.substr(0, 1)].push_back(std::stoi(text.substr(1)));
  }
  std::vector<int> in_order(per_writer);
  for (int i = 0; i < per_writer; ++i) in_order[i] = i;
  EXPECT_TRUE(ended_ok);
  EXPECT_EQ(by_tag["a"], in_order);
  EXPECT_EQ(by_tag["b"], in_order);
}

}  // namespace
}  // namespace tovrel::grpc_layer
