#include "async/test_support.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

asio::awaitable<int> sleep_then(std::chrono::milliseconds wait, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(WithTimeout, CompletionBeforeTheLimitOrNoLimitGivesTheValue) {
  EventLoop loop({.name = "test-timeout"});
  EXPECT_EQ(run(loop, with_timeout(sleep_then(1ms, 7), 5s)).value(), 7);
  EXPECT_EQ(run(loop, with_timeout(sleep_then(1ms, 8), std::nullopt)).value(), 8);
  auto nothing = [](std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  std::atomic<bool> ran{false};
  EXPECT_TRUE(run(loop, with_timeout(nothing(ran), 5s)));
  EXPECT_TRUE(ran);
}

// A call that blocks its thread past the limit is abandoned: the caller returns on time, the
// call still finishes later with everything it holds intact.
TEST(WithTimeout, ExpiredOperationIsAbandonedNotCancelledAndKeepsItsState) {
  EventLoop loop({.name = "test-timeout", .threads = 2});
  auto held = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> watch = held;
  auto blocking = [](std::shared_ptr<std::atomic<int>> held) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
    co_await timer.async_wait(asio::use_awaitable);  // not cancelled: the timer runs out
    held->store(1);
    co_return 1;
  };
  const auto start = Clock::now();
  auto result = run(loop, with_timeout(blocking(std::move(held)), 10ms));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WaitError::Kind::timed_out);
  EXPECT_LT(waited, 300ms);
  auto alive = watch.lock();
  ASSERT_TRUE(alive);  // the abandoned task still owns its argument
  for (int i = 0; i < 5000 && alive->load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(alive->load(), 1);
}

TEST(WithTimeout, ExceptionOfTheOperationIsRethrown) {
  EventLoop loop({.name = "test-timeout"});
  auto throwing = []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(block_on(loop.executor(), with_timeout(throwing(), 5s)), std::runtime_error);
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(Duration::max(), now), Deadline::max());
  EXPECT_EQ(deadline_after(-5s, now), now);
  EXPECT_EQ(deadline_after(2s, now), now + 2s);
}

}  // namespace
}  // namespace tovrel::async
