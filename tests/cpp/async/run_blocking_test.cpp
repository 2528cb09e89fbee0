#include "async/test_support.hpp"
#include "support/eventually.hpp"
#include "support/process_threads.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;
using tovrel::testing::eventually;
using tovrel::testing::threads_named;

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
// end, with its captures alive, and a second call is not held up by the abandoned one. It
// blocks until the test lets it go on, after the checks.
TEST(RunBlocking, TimedOutCallIsAbandonedAndFinishesOnItsOwn) {
  EventLoop loop({.name = "test-caller"});
  EventLoop pool({.name = "tovrel-blocking", .threads = 2});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> go_on;
  auto result = run(loop, with_timeout(run_blocking(pool.executor(),
                                                    [finished, go_on = go_on.get_future().share()] {
                                                      go_on.wait();
                                                      finished->store(true);
                                                      return 1;
                                                    }),
                                       20ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WaitError::Kind::timed_out);
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(run(loop, run_blocking(pool.executor(), [] { return 2; })).value(), 2);
  go_on.set_value();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

// Calls whose caller has given up on them keep no thread from the calls still awaited: a spare
// thread stands in for the one running when they are abandoned, and for one started after, and
// each spare goes once its call has returned.
TEST(RunBlocking, AbandonedCallsHaveSparesStandInForTheirThreads) {
  EventLoop loop({.name = "test-caller"});
  EventLoop pool({.name = "spare-test", .threads = 1});
  auto calls = std::make_shared<AbandonableCalls>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto hang = [release, started] {
    ++*started;
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return 0;
  };
  auto given_up = [&] {
    return run(loop, with_timeout(run_blocking(pool.executor(), hang, [] {}, nullptr, calls), 20ms));
  };
  auto awaited = [&](int value) {
    return run(loop, with_timeout(run_blocking(pool.executor(), [value] { return value; }), 5s));
  };

  EXPECT_EQ(given_up().error(), WaitError::Kind::timed_out);
  ASSERT_TRUE(eventually([&] { return started->load() == 1; }));
  calls->abandon();
  EXPECT_EQ(awaited(1).value(), 1);
  EXPECT_EQ(given_up().error(), WaitError::Kind::timed_out);
  ASSERT_TRUE(eventually([&] { return started->load() == 2; }));
  EXPECT_EQ(awaited(2).value(), 2);
  EXPECT_EQ(threads_named("spare-test-1") + threads_named("spare-test-2"), 2);

  release->store(true);
  EXPECT_TRUE(eventually([] { return threads_named("spare-test-1") + threads_named("spare-test-2") == 0; }));
  EXPECT_EQ(awaited(3).value(), 3);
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
