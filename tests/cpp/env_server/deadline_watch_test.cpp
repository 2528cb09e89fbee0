// The shared deadline timer of a loop's requests: entries run once due, in deadline order
// whatever order they came in, on the loop's thread; removed ones and those still pending
// when the loop goes never run; executors that are not a plain io_context's get no watch.
#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/env/server/detail/deadline_watch.hpp"
#include "grpc/routing_fixture.hpp"
#include "support/loop_hold.hpp"

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineWatch, EntriesRunInDeadlineOrderOnTheLoopAndRemovedOrUndueOnesNever) {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::vector<std::thread::id> threads;
  std::promise<void> second_ran;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      threads.push_back(std::this_thread::get_id());
      if (name == "second") second_ran.set_value();
    };
  };
  {
    testing::LoopThread loop;
    DeadlineWatch* watch = DeadlineWatch::of(loop.executor());
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(DeadlineWatch::of(loop.executor()), watch);
    {
      // Nothing runs on the loop while the entries come and go, however long that takes: the
      // removed one is gone before it is due, and both others may be due by the release.
      tovrel::testing::LoopHold held(loop.executor());
      const auto now = async::Clock::now();
      // The timer is first armed an hour ahead: the earlier entries must re-arm it, or they
      // would wait behind it.
      (void)watch->add(now + 1h, record("an hour ahead"));
      const auto removed = watch->add(now + 100ms, record("removed"));
      (void)watch->add(now + 200ms, record("second"));
      (void)watch->add(now + 50ms, record("first"));
      watch->remove(removed);
      watch->remove(removed);  // a second removal is a no-op
    }
    ASSERT_EQ(second_ran.get_future().wait_for(60s), std::future_status::ready);
  }  // the loop goes away with the hour-ahead entry still waiting
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  for (const auto& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(DeadlineWatch, AStrandGetsNone) {
  testing::LoopThread loop;
  EXPECT_EQ(DeadlineWatch::of(asio::make_strand(loop.loop())), nullptr);
}

}  // namespace
}  // namespace tovrel::grpc_layer
