#include "async/test_support.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(RunBlocking, RunsOnThePoolAndResumesTheCaller) {
  EventLoop loop({.name = "test-caller"});
  EventLoop pool({.name = "tovrel-blocking", .threads = 2});
  auto ran_on = run(loop, run_blocking(pool.executor(), [&pool] { return pool.running_in_this_thread(); }));
  EXPECT_TRUE(ran_on.value());
  std::atomic<int> calls{0};
  EXPECT_TRUE(run(loop, run_blocking(pool.executor(), [&calls] { ++calls; })));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THROW(block_on(loop.executor(), run_blocking(pool.executor(), []() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
}

// A call that blocks its pool thread past the limit is abandoned on time; it still runs to its
// end, with its captures alive, and a second call is not held up by the abandoned one.
TEST(RunBlocking, TimedOutCallIsAbandonedAndFinishesOnItsOwn) {
  EventLoop loop({.name = "test-caller"});
  EventLoop pool({.name = "tovrel-blocking", .threads = 2});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  auto result = run(loop, with_timeout(run_blocking(pool.executor(),
                                                    [finished] {
                                                      std::this_thread::sleep_for(300ms);
                                                      finished->store(true);
                                                      return 1;
                                                    }),
                                       20ms));
  EXPECT_LT(Clock::now() - start, 250ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WaitError::Kind::timed_out);
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(run(loop, run_blocking(pool.executor(), [] { return 2; })).value(), 2);
  for (int i = 0; i < 5000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(RunBlocking, StoppedPoolReportsClosed) {
  EventLoop loop({.name = "test-caller"});
  auto pool = std::make_unique<EventLoop>(EventLoop::Options{.name = "tovrel-blocking"});
  auto executor = pool->executor();
  pool->stop();
  pool->join();
  auto call = run_blocking(executor, [] { return 1; });
  pool.reset();  // the queued call is destroyed unrun
  EXPECT_EQ(run(loop, std::move(call)).error(), WaitError::Kind::closed);
}

}  // namespace
}  // namespace tovrel::async
