#include "async/test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  // One thread: spawned tasks start in spawn order and each parks in lock() before the next
  // starts, so arrival order is known.
  EventLoop loop({.name = "test-mutex"});
  AsyncMutex mutex;
  std::vector<int> order;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  TaskSet tasks(loop.executor());
  run(loop, [](AsyncMutex& mutex, std::vector<int>& order, TaskSet& tasks,
               AsyncMutex::Guard first) -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      tasks.spawn([](AsyncMutex& mutex, std::vector<int>& order, int i) -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
      }(mutex, order, i));
    }
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    // A newcomer cannot jump the queue while others wait.
    EXPECT_FALSE(mutex.try_lock());
    first.unlock();
    co_await tasks.join();
  }(mutex, order, tasks, std::move(*first)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

// Many coroutines on four threads increment a plain counter under the lock; a lost wake-up
// hangs the join, a broken exclusion shows as a wrong total (and as a race under TSan).
TEST(AsyncMutex, ExcludesAcrossThreadsWithoutLostWakeups) {
  EventLoop loop({.name = "test-mutex", .threads = 4});
  AsyncMutex mutex;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  TaskSet tasks(loop.executor());
  constexpr int workers = 64;
  constexpr int rounds = 200;
  for (int w = 0; w < workers; ++w) {
    tasks.spawn([](AsyncMutex& mutex, long& counter, std::atomic<int>& inside,
                   std::atomic<bool>& overlapped) -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        if (r % 16 == 0) {
          asio::steady_timer pause(co_await asio::this_coro::executor, 50us);
          co_await pause.async_wait(asio::use_awaitable);  // hold the lock across a suspension
        }
        inside.fetch_sub(1);
      }
    }(mutex, counter, inside, overlapped));
  }
  run(loop, [](TaskSet& tasks) -> asio::awaitable<void> { co_await tasks.join(); }(tasks));
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, long{workers} * rounds);
}

TEST(AsyncMutex, GuardMayBeReleasedOnAnotherThread) {
  EventLoop loop({.name = "test-mutex"});
  AsyncMutex mutex;
  auto guard = run(loop, mutex.lock());
  std::thread releaser([guard = std::move(guard)]() mutable {
    std::this_thread::sleep_for(10ms);
    guard.unlock();
  });
  auto second = run(loop, mutex.lock());
  EXPECT_TRUE(second.owns_lock());
  releaser.join();
}

// Waits that give up leave the queue intact: the waiter behind a thousand expired ones still
// gets the lock on release, and a free lock is taken at once.
TEST(AsyncMutex, LockUntilGivesUpWithoutDisturbingTheQueue) {
  EventLoop loop({.name = "test-mutex", .threads = 2});
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto outcome = run(loop, [](AsyncMutex& mutex, AsyncMutex::Guard held) -> asio::awaitable<bool> {
    for (int i = 0; i < 1000; ++i) {
      auto expired = co_await mutex.lock_until(Clock::now());
      if (expired || expired.error() != WaitError::Kind::timed_out) co_return false;
    }
    auto [reply, got] = make_oneshot<bool>();
    co_spawn(co_await asio::this_coro::executor,
             [](AsyncMutex& mutex, OneshotSender<bool> reply) -> asio::awaitable<void> {
               auto guard = co_await mutex.lock_until(deadline_after(5s));
               reply.send(guard.has_value());
             }(mutex, std::move(reply)),
             asio::detached);
    asio::steady_timer settle(co_await asio::this_coro::executor, 5ms);
    co_await settle.async_wait(asio::use_awaitable);
    held.unlock();
    co_return (co_await got.receive_for(5s)).value_or(false);
  }(mutex, std::move(*held)));
  EXPECT_TRUE(outcome);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(run(loop, mutex.lock_until(Clock::now())).has_value());
}

}  // namespace
}  // namespace tovrel::async
