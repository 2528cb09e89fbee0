#include "async/test_support.hpp"
#include "support/eventually.hpp"

#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <optional>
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

// An operation still running at the limit is abandoned, not cancelled: the caller returns with
// the time-out while the operation goes on, and it finishes later with everything it holds
// intact. It runs until the test lets it go on, after the checks.
TEST(WithTimeout, ExpiredOperationIsAbandonedNotCancelledAndKeepsItsState) {
  EventLoop loop({.name = "test-timeout", .threads = 2});
  auto held = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> watch = held;
  Notification go_on;
  auto running = [](std::shared_ptr<std::atomic<int>> held, Notification go_on) -> asio::awaitable<int> {
    auto woken = co_await go_on.wait();  // a cancellation would end this wait instead
    held->store(woken ? 1 : -1);
    co_return 1;
  };
  const auto start = Clock::now();
  auto result = run(loop, with_timeout(running(std::move(held), go_on), 10ms));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WaitError::Kind::timed_out);
  EXPECT_GE(waited, 10ms);
  auto alive = watch.lock();
  ASSERT_TRUE(alive);  // the abandoned task still owns its argument
  EXPECT_EQ(alive->load(), 0);  // and is still running
  go_on.notify();
  EXPECT_TRUE(tovrel::testing::eventually([&] { return alive->load() != 0; }));
  EXPECT_EQ(alive->load(), 1);
}

// An operation that only waits, given up by a caller that asks for it (its deadline passes,
// or the caller is cancelled), is cancelled: its wait ends instead of outliving the caller.
TEST(WithTimeout, GivenUpOperationIsCancelledWhenTheCallerAsks) {
  EventLoop loop({.name = "test-timeout", .threads = 2});
  for (const bool by_deadline : {true, false}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "caller cancelled");
    auto [sender, receiver] = make_unbounded_channel<int>();
    std::atomic<int> waiting{0};
    std::atomic<int> cancelled{0};
    auto operation = [](ChannelReceiver<int>& receiver, std::atomic<int>& waiting,
                        std::atomic<int>& cancelled) -> asio::awaitable<int> {
      ++waiting;
      auto next = co_await receiver.receive();
      if (!next && next.error() == WaitError::Kind::cancelled) ++cancelled;
      co_return 0;
    };
    std::optional<WaitError> caller_saw;
    auto caller = [](auto operation, Deadline deadline, std::optional<WaitError>& saw) -> asio::awaitable<void> {
      auto result = co_await with_deadline(std::move(operation), deadline, GiveUp::cancel);
      if (!result) saw = result.error();
    };
    TaskSet tasks(loop.executor());
    const auto deadline = deadline_after(by_deadline ? Duration(20ms) : Duration(1h));
    tasks.spawn(caller(operation(receiver, waiting, cancelled), deadline, caller_saw));
    while (waiting.load() == 0) std::this_thread::sleep_for(1ms);
    if (!by_deadline) tasks.cancel_all();
    EXPECT_TRUE(run(loop, tasks.join()));
    ASSERT_TRUE(caller_saw);
    EXPECT_EQ(*caller_saw, by_deadline ? WaitError::Kind::timed_out : WaitError::Kind::cancelled);
    for (int i = 0; i < 5000 && cancelled.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cancelled.load(), 1);
  }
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
