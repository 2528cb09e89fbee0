#include "grpc/bound/bound_listener.hpp"
#include "grpc/lifecycle/lifecycle.hpp"
#include "grpc/server/server.hpp"
#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;
using ServeResult = std::expected<void, ListenerError>;

std::unique_ptr<GrpcServer> start_server(asio::any_io_executor executor) {
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  if (!listener) throw std::runtime_error(listener.error().message);
  auto server = GrpcServer::start(std::move(*listener), {}, std::move(executor));
  if (!server) throw std::runtime_error(server.error().message);
  return std::move(*server);
}

// The shutdown trigger fires from another thread at any moment of the serve, often while a
// connection is being taken, on a loop of several threads. Raced with `||`, the losing wait's
// cancellation state was freed on one thread while another still signalled it: crashes, or a
// lost wake-up that left the server serving for good.
TEST(GrpcServerServe, TriggerAtAnyMomentAlwaysEndsTheServeOnASeveralThreadLoop) {
  async::EventLoop loop({.name = "test-serve", .threads = 4});
  for (int round = 0; round < 400; ++round) {
    auto server = start_server(loop.executor());
    ShutdownSignal signal;
    auto serving = asio::co_spawn(loop.executor(), server->serve(signal.wait_owned()), asio::use_future);
    // Peers that connect and go: the accept loop is busy when the trigger comes.
    asio::io_context client;
    for (int peer = 0; peer < round % 4; ++peer) {
      asio::ip::tcp::socket socket(client);
      std::error_code ignored;
      socket.connect({asio::ip::make_address_v4("127.0.0.1"), server->listener().port()}, ignored);
    }
    for (volatile int spin = 0; spin < (round * 7919) % 5000;) {
      spin = spin + 1;
    }
    signal.trigger("local shutdown");
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(serving.get().has_value()) << "round " << round;
  }
}

// Servers whose graceful shutdowns end at once: a shutdown thread with nothing to drain
// resumes its serve before the initiation that started it has returned. The initiation
// then must not read anything of the awaiting coroutine's frame (a capture read there once
// assigned the thread to freed memory: aborts and heap corruption).
TEST(GrpcServerServe, SeveralServersShuttingDownAtOnceAllEnd) {
  async::EventLoop loop({.name = "test-serve", .threads = 4});
  constexpr int servers_per_round = 8;
  for (int round = 0; round < 300; ++round) {
    ShutdownSignal signal;
    std::vector<std::unique_ptr<GrpcServer>> servers;
    std::vector<std::future<ServeResult>> serving;
    for (int i = 0; i < servers_per_round; ++i) {
      servers.push_back(start_server(loop.executor()));
      serving.push_back(asio::co_spawn(loop.executor(), servers.back()->serve(signal.wait_owned()), asio::use_future));
    }
    signal.trigger("local shutdown");
    for (auto& served : serving) {
      ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(served.get().has_value()) << "round " << round;
    }
  }
}

// Cancelling the serve while it accepts ends it with success once both sides have ended:
// the trigger (here a wait on a timer of the caller's) is cancelled and awaited too, so
// nothing of the caller's is used after the serve returns.
TEST(GrpcServerServe, CancellingTheServeEndsItAfterItsTriggerHasEnded) {
  async::EventLoop loop({.name = "test-serve", .threads = 1});
  auto server = start_server(loop.executor());
  asio::steady_timer never(loop.executor(), asio::steady_timer::time_point::max());
  std::atomic<bool> trigger_ended = false;
  auto trigger = [](asio::steady_timer& timer, std::atomic<bool>& ended) -> asio::awaitable<void> {
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    ended = true;
  };
  asio::cancellation_signal cancel;
  auto serving = asio::co_spawn(loop.executor(), server->serve(trigger(never, trigger_ended)),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  asio::post(loop.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving.get().has_value());
  EXPECT_TRUE(trigger_ended);
  // The listener is closed: nothing accepts connections any more.
  EXPECT_FALSE(server->listener().bound_address().has_value());
}

}  // namespace
}  // namespace tovrel::grpc_layer
