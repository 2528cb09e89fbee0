#include "grpc/lifecycle/lifecycle.hpp"
#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;

// How long until the signal fires, measured from now; nullopt if not within `limit`.
std::optional<async::Duration> time_to_fire(async::EventLoop& loop, const ShutdownSignal& signal,
                                            async::Duration limit) {
  const auto start = async::Clock::now();
  auto fired = async::block_on(loop.executor(), signal.wait(),
                               async::BlockOptions{.deadline = async::deadline_after(limit)});
  if (!fired) return std::nullopt;
  return async::Clock::now() - start;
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
  auto sender = spawn_idle_watchdog(loop.executor(), 50ms, signal);
  ASSERT_TRUE(sender);
  auto waited = time_to_fire(loop, signal, 5s);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 40ms);
  EXPECT_EQ(signal.reason(), "idle timeout");
}

// Only idle time counts: a request held open past the timeout keeps the server up, and the
// countdown restarts when it ends.
TEST(IdleWatchdog, ARequestInProgressHoldsTheTimerAndItsEndRestartsIt) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  auto sender = spawn_idle_watchdog(loop.executor(), 60ms, signal);
  std::optional<ActivityGuard> request(std::in_place, sender);
  EXPECT_FALSE(time_to_fire(loop, signal, 150ms));
  request.reset();
  auto waited = time_to_fire(loop, signal, 5s);
  ASSERT_TRUE(waited);
  EXPECT_GE(*waited, 45ms);
  EXPECT_EQ(signal.reason(), "idle timeout");
}

TEST(IdleWatchdog, AnEndWithoutABeginOnlyRestartsTheDeadline) {
  async::EventLoop loop({.name = "test-watchdog"});
  ShutdownSignal signal;
  auto sender = spawn_idle_watchdog(loop.executor(), 400ms, signal);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(sender->try_send(Activity::end));
  const auto restarted = async::Clock::now();
  ASSERT_TRUE(time_to_fire(loop, signal, 5s));
  EXPECT_GE(async::Clock::now() - restarted, 350ms);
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
