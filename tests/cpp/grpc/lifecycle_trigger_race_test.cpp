#include "grpc/lifecycle/lifecycle.hpp"
#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <expected>
#include <future>
#include <string>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;
using ServeResult = std::expected<void, std::string>;

// A trigger from another thread at any moment of the serve: the serve loop ends with the
// trigger while the routine's own wait for it ends too, on a loop of several threads. Raced
// on the bare loop, the cancellation of the losing wait freed state still in use on another
// thread: crashes, or a lost wake-up that left the server serving for good.
TEST(ServeUntilShutdown, TriggerRacingTheServeLoopEndAlwaysStopsIt) {
  async::EventLoop loop({.name = "test-trigger", .threads = 4});
  auto serve_loop = [](ShutdownSignal signal) -> asio::awaitable<ServeResult> {
    (void)co_await signal.wait_owned();
    co_return ServeResult{};
  };
  for (int round = 0; round < 2000; ++round) {
    ShutdownSignal signal;
    auto serving = asio::co_spawn(loop.executor(),
                                  serve_until_shutdown<ServeResult>(serve_loop(signal), signal, 5s), asio::use_future);
    for (volatile int spin = 0; spin < (round * 7919) % 20000;) {
      spin = spin + 1;
    }
    signal.trigger("local shutdown");
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(serving.get().has_value());
  }
}

}  // namespace
}  // namespace tovrel::grpc_layer
