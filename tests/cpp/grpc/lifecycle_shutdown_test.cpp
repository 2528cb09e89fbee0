#include "grpc/lifecycle/lifecycle.hpp"
#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;
using ServeResult = std::expected<void, std::string>;

// Blocks on the loop until `operation` completes and returns its value. An operation that outlives
// the 30-second deadline records a failure and aborts the process, since there is no T to return.
template <typename T>
T run(async::EventLoop& loop, asio::awaitable<T> operation) {
  auto result = async::block_on(loop.executor(), std::move(operation),
                                async::BlockOptions{.deadline = async::deadline_after(30s)});
  if (!result) {
    ADD_FAILURE() << "did not finish: " << result.error().to_string();
    std::abort();
  }
  // For awaitable<void> nothing is returned, so the same helper serves both kinds of step.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// trigger returns true only for the first call, and the reason stays the first one. A wait that
// starts after firing completes at once with true.
TEST(ShutdownSignal, FirstTriggerWinsAndLaterWaitersCompleteAtOnce) {
  async::EventLoop loop({.name = "test-lifecycle", .threads = 2});
  ShutdownSignal signal;
  EXPECT_FALSE(signal.is_fired());
  EXPECT_FALSE(signal.reason());
  EXPECT_TRUE(signal.trigger("sigterm"));
  EXPECT_FALSE(signal.trigger("remote shutdown"));
  EXPECT_TRUE(signal.is_fired());
  EXPECT_EQ(signal.reason(), "sigterm");
  EXPECT_TRUE(run(loop, signal.wait()));
  EXPECT_TRUE(run(loop, signal.wait_owned()));
}

TEST(ShutdownSignal, ConcurrentTriggersFireOnceAndWakeEveryWaiter) {
  async::EventLoop loop({.name = "test-lifecycle", .threads = 4});
  // Fifty rounds give the race between triggers and waiters many chances to show.
  for (int round = 0; round < 50; ++round) {
    ShutdownSignal signal;
    std::atomic<int> woken{0};
    async::TaskSet waiters(loop.executor());
    for (int i = 0; i < 8; ++i) {
      // The signal is taken by value, yet the waiters wake when the test's own copy is triggered,
      // so copies share one firing state.
      waiters.spawn([](ShutdownSignal signal, std::atomic<int>& woken) -> asio::awaitable<void> {
        if (co_await signal.wait()) ++woken;
      }(signal, woken));
    }
    std::atomic<int> winners{0};
    std::vector<std::thread> triggers;
    for (int t = 0; t < 4; ++t) {
      triggers.emplace_back([&, t] {
        if (signal.trigger("reason-" + std::to_string(t))) ++winners;
      });
    }
    for (auto& thread : triggers) thread.join();
    // Joining every waiter first means the counts below are final.
    run(loop, waiters.join());
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(woken.load(), 8);
    ASSERT_TRUE(signal.reason());
    // rfind at position 0 checks that the reason starts with "reason-". Which thread wins changes
    // from round to round.
    EXPECT_EQ(signal.reason()->rfind("reason-", 0), 0u);
  }
}

// A stand-in for the gRPC serve loop: it serves until told to stop (by the signal), then
// finishes the call in flight, which takes `drain_work` (or never ends).
asio::awaitable<ServeResult> fake_serve_loop(ShutdownSignal signal, std::chrono::milliseconds drain_work,
                                             std::shared_ptr<std::atomic<bool>> finished) {
  co_await signal.wait_owned();
  // The timer stands for the call still in flight; it only starts once the signal has fired.
  asio::steady_timer call_in_flight(co_await asio::this_coro::executor, drain_work);
  co_await call_in_flight.async_wait(asio::use_awaitable);
  finished->store(true);
  co_return ServeResult{};
}

// With no drain timeout the routine waits the full 100 ms for the call, so `finished` is set by
// the time it returns.
TEST(ServeUntilShutdown, WithoutDrainTimeoutWaitsForTheLastCall) {
  async::EventLoop loop({.name = "test-lifecycle", .threads = 2});
  ShutdownSignal signal;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copy of the signal; the shared state lets its trigger reach the serve
  // loop.
  std::thread trigger([signal] {
    std::this_thread::sleep_for(10ms);
    signal.trigger("local shutdown");
  });
  auto result = run(loop, serve_until_shutdown(fake_serve_loop(signal, 100ms, finished), signal, std::nullopt));
  trigger.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(finished->load());
}

// A handler that never returns cannot hold the server: the drain ends on time, the loop is
// abandoned (its abandon hook runs once) and the routine reports success.
TEST(ServeUntilShutdown, DrainTimeoutAbandonsAHungCallOnTime) {
  // The signal fires before serving starts, so the drain begins at once, and the 100 ms timeout
  // meets a call that would take an hour.
  async::EventLoop loop({.name = "test-lifecycle", .threads = 2});
  ShutdownSignal signal;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  int abandoned = 0;
  signal.trigger("sigterm");
  const auto start = async::Clock::now();
  auto result = run(loop, serve_until_shutdown(fake_serve_loop(signal, 1h, finished), signal, 100ms,
                                               [&abandoned] { ++abandoned; }));
  const auto waited = async::Clock::now() - start;
  EXPECT_TRUE(result);
  EXPECT_EQ(abandoned, 1);
  EXPECT_FALSE(finished->load());
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 10s);  // a hang, not a speed check: the hung call would hold it for an hour
  loop.stop();  // the abandoned call goes with the loop
}

TEST(ServeUntilShutdown, LoopThatEndsFirstGivesItsResultWithoutTheSignal) {
  async::EventLoop loop({.name = "test-lifecycle"});
  ShutdownSignal signal;
  // A loop that fails before any trigger passes its error straight through and leaves the signal
  // unfired.
  auto failing = []() -> asio::awaitable<ServeResult> { co_return std::unexpected("listener failed"); };
  auto result = run(loop, serve_until_shutdown(failing(), signal, 5s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "listener failed");
  EXPECT_FALSE(signal.is_fired());

  // A drain that finishes in time returns the loop's own result.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The same signal object is reused; firing it now starts the drain of the next loop immediately.
  signal.trigger("remote shutdown");
  EXPECT_TRUE(run(loop, serve_until_shutdown(fake_serve_loop(signal, 5ms, finished), signal, 5s)));
  EXPECT_TRUE(finished->load());
}

TEST(WithOptionalTimeout, BoundsAClosingStepOrAwaitsIt) {
  async::EventLoop loop({.name = "test-lifecycle"});
  auto step = [](std::chrono::milliseconds work) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, work);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 3;
  };
  // With no timeout the step is simply awaited; a generous 5 s bound also returns its value; a
  // one-hour step bounded by 10 ms yields timed_out.
  EXPECT_EQ(run(loop, with_optional_timeout(step(1ms), std::nullopt)).value(), 3);
  EXPECT_EQ(run(loop, with_optional_timeout(step(1ms), 5s)).value(), 3);
  EXPECT_EQ(run(loop, with_optional_timeout(step(1h), 10ms)).error(), async::WaitError::Kind::timed_out);
  // Stopping the loop drops the timer that is still pending from the timed-out step.
  loop.stop();
}

}  // namespace
}  // namespace tovrel::grpc_layer
