/*
 * Tests TaskSet: join waits for every spawned task, even ones spawned by a task after join was
 * asked for, cancel_all ends tasks parked on channel receives or Asio timers, and a task that
 * throws is logged. The serial variant repeats the cancel and late-spawn checks with tasks running
 * on the loop executor itself.
 */
#include "async/test_support.hpp"

#include "base/log.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <thread>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(TaskSet, JoinWaitsForEveryTaskIncludingLateSpawns) {
  EventLoop loop({.name = "test-tasks", .threads = 3});
  TaskSet tasks(loop.executor());
  std::atomic<int> done{0};
  auto work = [](std::atomic<int>& done, std::chrono::milliseconds wait) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    ++done;
  };
  EXPECT_TRUE(run(loop, tasks.join()));  // empty set joins at once
  // Ten timer tasks waiting 0 to 9 ms; the next task spawns a 20 ms one from inside the set, which
  // may happen while join is already waiting.
  for (int i = 0; i < 10; ++i) tasks.spawn(work(done, std::chrono::milliseconds(i)));
  tasks.spawn([](TaskSet& tasks, std::atomic<int>& done, auto work) -> asio::awaitable<void> {
    tasks.spawn(work(done, 20ms));
    ++done;
    co_return;
  }(tasks, done, work));
  EXPECT_TRUE(run(loop, tasks.join()));
  // The 10 timer tasks, the spawning task and its 20 ms child each add one: 12.
  EXPECT_EQ(done.load(), 12);
  EXPECT_EQ(tasks.size(), 0u);
}

// cancel_all reaches tasks parked on our primitives (which end `cancelled`) and on Asio's own
// operations (which throw operation_aborted, swallowed by the set); neither is logged.
TEST(TaskSet, CancelAllEndsParkedTasksAndFailuresAreLogged) {
  EventLoop loop({.name = "test-tasks", .threads = 2});
  log::CaptureSink capture(log::Level::warn);
  TaskSet tasks(loop.executor());
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::atomic<int> cancelled{0};
  tasks.spawn([](ChannelReceiver<int>& receiver, std::atomic<int>& cancelled) -> asio::awaitable<void> {
    auto next = co_await receiver.receive();
    if (!next && next.error() == WaitError::Kind::cancelled) ++cancelled;
  }(receiver, cancelled));
  tasks.spawn([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  }());
  while (tasks.size() != 2) std::this_thread::sleep_for(1ms);
  // Both tasks are registered, but the extra pause gives them time to reach their waits before
  // they are cancelled.
  std::this_thread::sleep_for(10ms);
  tasks.cancel_all();
  EXPECT_TRUE(run(loop, tasks.join()));
  EXPECT_EQ(cancelled.load(), 1);
  // Neither cancelled task counts as a failure, so the warning capture holds no failure line.
  EXPECT_FALSE(capture.contains("task failed"));

  tasks.spawn([]() -> asio::awaitable<void> {
    // Throws on its first run; the unreachable co_return only makes the lambda a coroutine.
    throw std::runtime_error("broken task");
    co_return;
  }());
  EXPECT_TRUE(run(loop, tasks.join()));
  EXPECT_TRUE(capture.contains("task failed"));
}

// Over a serial executor the tasks run on that executor itself, and join and cancel_all keep
// their contract: a parked task ends `cancelled`, a late spawn is joined.
TEST(TaskSet, SerialSetRunsTasksOnItsExecutorAndCancelsThem) {
  EventLoop loop({.name = "test-tasks", .threads = 1});
  TaskSet tasks(loop.executor(), TaskSet::Executor::serial);
  auto [sender, receiver] = make_unbounded_channel<int>();
  std::atomic<int> on_loop{0};
  std::atomic<int> cancelled{0};
  auto parked = [](ChannelReceiver<int>& receiver, std::atomic<int>& on_loop, std::atomic<int>& cancelled,
                   asio::any_io_executor loop) -> asio::awaitable<void> {
    // Counted only when the coroutine's executor equals the loop executor passed in, and the wait
    // below needs both tasks counted.
    if (co_await asio::this_coro::executor == loop) ++on_loop;
    auto next = co_await receiver.receive();
    if (!next && next.error() == WaitError::Kind::cancelled) ++cancelled;
  };
  tasks.spawn(parked(receiver, on_loop, cancelled, loop.executor()));
  tasks.spawn(parked(receiver, on_loop, cancelled, loop.executor()));
  while (on_loop.load() != 2) std::this_thread::sleep_for(1ms);
  tasks.cancel_all();
  EXPECT_TRUE(run(loop, tasks.join()));
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_EQ(tasks.size(), 0u);

  std::atomic<int> done{0};
  // A task spawning another from inside the serial set; join must wait for both, giving 2.
  tasks.spawn([](TaskSet& tasks, std::atomic<int>& done) -> asio::awaitable<void> {
    tasks.spawn([](std::atomic<int>& done) -> asio::awaitable<void> {
      ++done;
      co_return;
    }(done));
    ++done;
    co_return;
  }(tasks, done));
  EXPECT_TRUE(run(loop, tasks.join()));
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace tovrel::async
