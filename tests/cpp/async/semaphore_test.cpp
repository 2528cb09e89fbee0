/*
 * Tests Semaphore permits: acquired permits come back when their holder is destroyed unless
 * forgotten, waiters are served in queue order, and close fails current and later acquires. Each
 * case drives coroutines to completion with run on a test loop.
 */
#include "async/test_support.hpp"

#include <thread>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Semaphore, PermitsReturnOnDestructionAndForgetKeepsThem) {
  EventLoop loop({.name = "test-semaphore"});
  Semaphore semaphore(3);
  {
    auto two = run(loop, semaphore.acquire(2));
    ASSERT_TRUE(two);
    EXPECT_EQ(semaphore.available(), 1u);
    // Two are asked but only one is free: the request fails whole as empty rather than taking a
    // part.
    EXPECT_EQ(semaphore.try_acquire(2).error(), WaitError::Kind::empty);
  }
  EXPECT_EQ(semaphore.available(), 3u);
  // forget keeps the one permit out of the count for good, so 3 becomes 2.
  semaphore.try_acquire(1)->forget();
  EXPECT_EQ(semaphore.available(), 2u);
}

// A large request at the head is not overtaken; when it gives up, the smaller one behind it
// gets its permit at once.
TEST(Semaphore, HeadOfQueueIsNotOvertakenAndItsTimeoutUnblocksTheNext) {
  EventLoop loop({.name = "test-semaphore", .threads = 2});
  Semaphore semaphore(1);
  auto outcome = run(loop, [](Semaphore& semaphore) -> asio::awaitable<std::pair<WaitError::Kind, bool>> {
    // Two permits from a semaphore of one can never be granted, so this request waits until its 30
    // ms deadline.
    auto big = semaphore.acquire_until(deadline_after(30ms), 2);
    auto [reply, small_done] = make_oneshot<bool>();
    co_spawn(co_await asio::this_coro::executor,
             [](Semaphore& semaphore, OneshotSender<bool> reply) -> asio::awaitable<void> {
               // Queued behind the big request although one permit is free.
               auto small = co_await semaphore.acquire(1);
               reply.send(small.has_value());
             }(semaphore, std::move(reply)),
             asio::detached);
    auto big_result = co_await std::move(big);
    // The bounded wait makes a small request left parked fail the test rather than hang it.
    auto small_result = co_await small_done.receive_for(5s);
    co_return std::pair{big_result.error().kind(), small_result.value_or(false)};
  }(semaphore));
  EXPECT_EQ(outcome.first, WaitError::Kind::timed_out);
  EXPECT_TRUE(outcome.second);
}

TEST(Semaphore, CloseFailsWaitersAndLaterAcquires) {
  EventLoop loop({.name = "test-semaphore"});
  Semaphore semaphore(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    semaphore.close();
  });
  EXPECT_EQ(run(loop, semaphore.acquire()).error(), WaitError::Kind::closed);
  closer.join();
  EXPECT_EQ(semaphore.try_acquire().error(), WaitError::Kind::closed);
}

}  // namespace
}  // namespace tovrel::async
