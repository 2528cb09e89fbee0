#include "grpc/lifecycle/lifecycle.hpp"
#include "runtime/async/async.hpp"
#include "support/loop_hold.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;

// How long from `since` until the signal fires; nullopt if it does not within `limit` of now.
std::optional<async::Duration> time_to_fire(async::EventLoop& loop, const ShutdownSignal& signal,
                                            async::Duration limit,
                                            async::Clock::time_point since = async::Clock::now()) {
  auto fired = async::block_on(loop.executor(), signal.wait(),
                               async::BlockOptions{.deadline = async::deadline_after(limit)});
  if (!fired) return std::nullopt;
  return async::Clock::now() - since;
}

TEST(IdleWatchdog, WithoutATimeoutThereIsNoWatchdogAndGuardsSendNothing) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  auto sender = spawn_idle_watchdog(loop.executor(), std::nullopt, signal);
  EXPECT_FALSE(sender);
  { ActivityGuard guard(sender); }
  EXPECT_FALSE(time_to_fire(loop, signal, 30ms));
}

TEST(IdleWatchdog, NoRequestsTriggersAfterTheIdleTimeout) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  const auto spawned = async::Clock::now();  // the watchdog's countdown starts after this
  auto sender = spawn_idle_watchdog(loop.executor(), 50ms, signal);
  ASSERT_TRUE(sender);
  auto waited = time_to_fire(loop, signal, 30s, spawned);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 50ms);
  EXPECT_EQ(signal.reason(), "idle timeout");
}

// Only idle time counts: a request held open past the timeout keeps the server up, and the
// countdown restarts when it ends.
TEST(IdleWatchdog, ARequestInProgressHoldsTheTimerAndItsEndRestartsIt) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  std::optional<ActivitySender> sender;
  std::optional<ActivityGuard> request;
  {
    // The watchdog starts on the loop (of one thread) only after the request has begun, so
    // it never counts idle time before it.
    tovrel::testing::LoopHold held(loop.executor());
    sender = spawn_idle_watchdog(loop.executor(), 60ms, signal);
    request.emplace(sender);
  }
  EXPECT_FALSE(time_to_fire(loop, signal, 150ms));
  const auto ended = async::Clock::now();  // the countdown restarts after this
  request.reset();
  auto waited = time_to_fire(loop, signal, 30s, ended);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 60ms);
  EXPECT_EQ(signal.reason(), "idle timeout");
}

TEST(IdleWatchdog, AnEndWithoutABeginOnlyRestartsTheDeadline) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  auto sender = spawn_idle_watchdog(loop.executor(), 400ms, signal);
  async::Clock::time_point restarted;
  {
    // Taken once the watchdog (queued first on this loop of one thread) waits for its first
    // deadline, the hold keeps that deadline from firing however long the sleep overruns.
    tovrel::testing::LoopHold held(loop.executor());
    std::this_thread::sleep_for(200ms);
    restarted = async::Clock::now();
    ASSERT_TRUE(sender->try_send(Activity::end));
  }
  auto waited = time_to_fire(loop, signal, 30s, restarted);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 400ms);
}

TEST(IdleWatchdog, DroppingEverySenderTriggersAndLaterGuardsAreHarmless) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  auto sender = spawn_idle_watchdog(loop.executor(), 1h, signal);
  auto kept = *sender;
  sender.reset();
  EXPECT_FALSE(time_to_fire(loop, signal, 20ms));
  std::optional<ActivitySender> last(std::move(kept));
  last.reset();
  ASSERT_TRUE(time_to_fire(loop, signal, 5s));
  EXPECT_EQ(signal.reason(), "idle timeout");
}

TEST(IdleWatchdog, AnotherTriggerKeepsItsReason) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  auto sender = spawn_idle_watchdog(loop.executor(), 30ms, signal);
  signal.trigger("sigint");
  { ActivityGuard guard(sender); }  // the watchdog notices the signal and ends
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(signal.reason(), "sigint");
  { ActivityGuard late(sender); }  // a send to an ended watchdog is dropped silently
}

}  // namespace
}  // namespace tovrel::grpc_layer
