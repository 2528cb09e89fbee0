#include "async/test_support.hpp"
#include "support/eventually.hpp"
#include "support/process_threads.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;
using tovrel::testing::eventually;
using tovrel::testing::threads_named_starting_with;

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(EventLoop, ThreadsAreNamedAndCutToFifteenBytes) {
  EventLoop single({.name = "tovrel-env-server"});
  EXPECT_EQ(run(single, []() -> asio::awaitable<std::string> { co_return current_thread_name(); }()),
            "tovrel-env-serv");
  EventLoop pool({.name = "tovrel-io", .threads = 3});
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> arrived{0};
  for (int i = 0; i < 3; ++i) {
    // Each handler holds its thread until all three have arrived, so every thread shows up.
    asio::post(pool.executor(), [&] {
      {
        std::lock_guard lock(mutex);
        names.insert(current_thread_name());
      }
      ++arrived;
      while (arrived.load() < 3) std::this_thread::yield();
    });
  }
  while (arrived.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(names, (std::set<std::string>{"tovrel-io-0", "tovrel-io-1", "tovrel-io-2"}));
}

TEST(EventLoop, StopAndJoinAreIdempotentAndSurviveAThrowingHandler) {
  EventLoop loop({.name = "test-loop", .threads = 2});
  asio::post(loop.executor(), [] { throw std::runtime_error("handler failure"); });
  EXPECT_EQ(run(loop, []() -> asio::awaitable<int> { co_return 5; }()), 5);
  loop.stop();
  loop.join();
  loop.stop();
  loop.join();
  EXPECT_TRUE(loop.stopped());
}

TEST(BlockOn, DeadlineInterruptAndDeadlockAreReported) {
  EventLoop loop({.name = "test-block"});
  auto forever = [](std::chrono::milliseconds wait) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto timed_out = block_on(loop.executor(), forever(1h), BlockOptions{.deadline = deadline_after(20ms)});
  EXPECT_EQ(timed_out.error(), WaitError::Kind::timed_out);

  int ticks = 0;
  auto interrupted = block_on(loop.executor(), forever(1h),
                              BlockOptions{.tick = 5ms, .keep_waiting = [&] { return ++ticks < 3; }});
  EXPECT_EQ(interrupted.error(), WaitError::Kind::interrupted);
  EXPECT_EQ(ticks, 3);

  auto nested = run(loop, [](EventLoop& loop) -> asio::awaitable<bool> {
    auto inner = block_on(loop.executor(), []() -> asio::awaitable<int> { co_return 1; }());
    co_return !inner && inner.error() == WaitError::Kind::deadlock;
  }(loop));
  EXPECT_TRUE(nested);
}

// A coroutine parked on a channel when its loop is destroyed is torn down with the loop; the
// channel, destroyed later, must not touch the dead context.
TEST(EventLoop, DestroyingALoopWithParkedWaitsIsSafe) {
  auto [sender, receiver] = make_unbounded_channel<int>();
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  {
    EventLoop loop({.name = "test-loop"});
    TaskSet tasks(loop.executor());
    tasks.spawn([](ChannelReceiver<int>& receiver) -> asio::awaitable<void> {
      co_await receiver.receive();
    }(receiver));
    tasks.spawn([](AsyncMutex& mutex) -> asio::awaitable<void> { co_await mutex.lock(); }(mutex));
    std::this_thread::sleep_for(20ms);
    loop.stop();
  }
  held->unlock();  // the parked lock() is gone: the lock is simply freed
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(sender.try_send(1));
}

// A task abandoned on a loop may end after the loop is gone and post into its context. A loop
// told so keeps the context: the late post waits there and never runs. Without it the post
// lands in freed memory (AddressSanitizer: heap-use-after-free).
TEST(EventLoop, AKeptContextTakesAPostFromATaskThatOutlivedItsLoop) {
  asio::any_io_executor executor;
  {
    EventLoop loop({.name = "test-kept", .threads = 2});
    executor = loop.executor();
    loop.keep_context_after_destruction();
  }
  std::atomic<bool> ran = false;
  std::thread late([&] { asio::post(executor, [&ran] { ran = true; }); });
  late.join();
  EXPECT_FALSE(ran);
}

// An owner that lets its loop go while a task it abandoned still waits: the loop runs that task
// on to its end (its resumption comes from another thread after the owner is gone), then its
// threads end and it is freed. Without holds the owner stops and frees the loop at once.
TEST(EventLoop, ARetiredLoopRunsTheTasksHoldingItToTheirEndThenGoes) {
  Notification go;
  std::atomic<bool> finished = false;
  auto loop = std::make_unique<EventLoop>(EventLoop::Options{.name = "test-retire", .threads = 2});
  std::atomic<bool> parked = false;
  asio::co_spawn(
      loop->executor(),
      [](std::shared_ptr<void> hold, Notification go, std::atomic<bool>& parked,
         std::atomic<bool>& finished) -> asio::awaitable<void> {
        auto waiting = go.wait();
        parked = true;
        (void)co_await std::move(waiting);
        finished = true;
        (void)hold;
      }(loop->hold_open(), go, parked, finished),
      asio::detached);
  ASSERT_TRUE(eventually([&] { return parked.load(); }));
  EventLoop::retire(std::move(loop));  // returns at once
  // Its two threads and the one that waits to free it, which stay while the task is parked.
  // Threads name themselves once they run, and a joined thread can still be listed in
  // /proc/self/task for a moment: each count is read again until it holds.
  EXPECT_TRUE(eventually([] { return threads_named_starting_with("test-retire") == 3; }))
      << threads_named_starting_with("test-retire");
  EXPECT_FALSE(finished);
  go.notify();
  EXPECT_TRUE(eventually([] { return threads_named_starting_with("test-retire") == 0; }))
      << threads_named_starting_with("test-retire");
  EXPECT_TRUE(finished);

  auto idle = std::make_unique<EventLoop>(EventLoop::Options{.name = "test-idle", .threads = 2});
  EventLoop::retire(std::move(idle));  // nothing held: stopped and joined right here
  EXPECT_TRUE(eventually([] { return threads_named_starting_with("test-idle") == 0; }))
      << threads_named_starting_with("test-idle");
}

}  // namespace
}  // namespace tovrel::async
