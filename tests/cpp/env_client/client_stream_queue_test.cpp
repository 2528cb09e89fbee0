// The client stream's write queue and its reads resumed on gRPC's thread, against our own
// echo server over a real loopback connection: more writes than the queue holds, from two
// tasks at once, go out in each writer's order and all before the half-close; writing after
// the half-close fails.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "../grpc/routing_fixture.hpp"
#include "grpc/client/client_calls.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"

namespace tovrel::grpc_layer {
namespace {

using testing::LoopThread;
using testing::ServedRoutes;
using testing::text_of;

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

asio::awaitable<bool> write_tagged(std::shared_ptr<ClientStream> stream, std::string tag, int count) {
  for (int i = 0; i < count; ++i) {
    auto sending = stream->write(bytes_of(tag + std::to_string(i)));
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

struct Echoes {
  std::map<std::string, std::vector<int>> by_tag;
  bool ended_ok = false;
  bool late_write_refused = false;
};

TEST(ClientStreamQueue, QueuedWritesFromTwoTasksAllGoOutInOrderBeforeTheHalfClose) {
  constexpr int per_writer = 3 * static_cast<int>(ClientStream::write_queue_capacity);
  ServedRoutes served{{echo_routes()}};
  for (const int threads : {1, 3}) {
    LoopThread client(threads);
    auto channel = served.channel();
    auto echoes = client.run([&]() -> asio::awaitable<Echoes> {
      Echoes seen;
      auto opening = ClientStream::open(channel, "/tovrel.env.v1.EnvService/Join", {});
      auto opened = co_await std::move(opening);
      if (!opened) co_return seen;
      std::shared_ptr<ClientStream> stream = *opened;
      auto executor = co_await asio::this_coro::executor;
      auto first = asio::co_spawn(executor, write_tagged(stream, "a", per_writer), asio::use_awaitable);
      auto second = asio::co_spawn(executor, write_tagged(stream, "b", per_writer), asio::use_awaitable);
      const bool first_sent = co_await std::move(first);
      const bool second_sent = co_await std::move(second);
      if (!first_sent || !second_sent) co_return seen;
      stream->writes_done();
      auto late = stream->write(bytes_of("late"));
      seen.late_write_refused = !(co_await std::move(late));
      for (;;) {
        auto echoed = co_await stream->read(ReadResumption::on_grpc_thread);
        if (!echoed) {
          seen.ended_ok = true;
          break;
        }
        if (!echoed->has_value()) break;
        const std::string text = text_of(**echoed);
        seen.by_tag[text.substr(0, 1)].push_back(std::stoi(text.substr(1)));
      }
      // Leave gRPC's thread before the stream (and its channel) may be dropped.
      auto leaving = asio::post(executor, asio::use_awaitable);
      co_await std::move(leaving);
      co_return seen;
    }());
    std::vector<int> in_order(per_writer);
    for (int i = 0; i < per_writer; ++i) in_order[i] = i;
    EXPECT_TRUE(echoes.ended_ok) << "threads " << threads;
    EXPECT_TRUE(echoes.late_write_refused) << "threads " << threads;
    EXPECT_EQ(echoes.by_tag["a"], in_order) << "threads " << threads;
    EXPECT_EQ(echoes.by_tag["b"], in_order) << "threads " << threads;
  }
}

}  // namespace
}  // namespace tovrel::grpc_layer
