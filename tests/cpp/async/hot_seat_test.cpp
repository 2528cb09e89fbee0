#include "async/test_support.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "runtime/async/hot_seat.hpp"

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

class Recorded final : public HotSeat::Task {
 public:
  explicit Recorded(std::promise<std::thread::id>& ran, std::shared_future<void> release = {})
      : ran_(ran), release_(std::move(release)) {}
  void run() override {
    ran_.set_value(std::this_thread::get_id());
    if (release_.valid()) release_.wait();
  }

 private:
  std::promise<std::thread::id>& ran_;
  std::shared_future<void> release_;
};

void wait_until_occupied(HotSeat& seat) {
  ASSERT_TRUE(tovrel::testing::eventually([&seat] { return seat.occupied(); }));
}

// A task handed to the seat runs on the thread sitting there; a task that blocks frees the seat
// for its whole run, so the next one is never queued behind it (the caller posts it instead).
TEST(HotSeat, HandsTasksToTheThreadSittingAndNeverQueuesBehindOne) {
  HotSeat seat(1s);  // the sitter leaves 1 s after its last task
  // It sits down again each time until the end of the test: a test thread stalled past the
  // spin between seeing the seat taken and handing its task still finds a sitter.
  std::atomic<bool> leave{false};
  std::thread sitter([&seat, &leave] {
    EXPECT_TRUE(seat.sit());
    while (!leave.load()) seat.sit();
  });
  wait_until_occupied(seat);
  std::promise<std::thread::id> first_ran;
  std::unique_ptr<HotSeat::Task> first = std::make_unique<Recorded>(first_ran);
  ASSERT_TRUE(seat.hand(first));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(first_ran.get_future().get(), sitter.get_id());

  wait_until_occupied(seat);  // it sits again after its task
  std::promise<void> release;
  std::promise<std::thread::id> blocked_ran;
  std::unique_ptr<HotSeat::Task> blocked = std::make_unique<Recorded>(blocked_ran, release.get_future().share());
  ASSERT_TRUE(seat.hand(blocked));
  EXPECT_EQ(blocked_ran.get_future().get(), sitter.get_id());
  EXPECT_FALSE(seat.occupied());
  std::promise<std::thread::id> next_ran;
  std::unique_ptr<HotSeat::Task> next = std::make_unique<Recorded>(next_ran);
  EXPECT_FALSE(seat.hand(next));
  EXPECT_NE(next, nullptr);  // left to the caller
  release.set_value();
  wait_until_occupied(seat);
  ASSERT_TRUE(seat.hand(next));
  EXPECT_EQ(next_ran.get_future().get(), sitter.get_id());
  leave = true;
  sitter.join();
  EXPECT_FALSE(seat.occupied());
}

TEST(HotSeat, NobodySitsWithoutASpinOrWhileCallsComeFurtherApart) {
  HotSeat off(std::chrono::microseconds::zero());
  EXPECT_FALSE(off.sit());
  std::promise<std::thread::id> ran;
  std::unique_ptr<HotSeat::Task> task = std::make_unique<Recorded>(ran);
  EXPECT_FALSE(off.hand(task));

  // A 2 ms spin, and the next call 20 ms after the sitter came: it no longer sits after that.
  HotSeat seat(2ms);
  EXPECT_TRUE(seat.sit());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(seat.hand(task));
  EXPECT_FALSE(seat.sit());
}

// Through run_blocking: consecutive calls each give their result, and the ones that find a
// thread sitting run there without a post. The thread that ran a call sits down only after it
// and leaves no sooner than a spin later, so a call that ends within a spin of the previous
// call's start found it still there. A stalled machine may let a sitter leave first; calls go
// on until 19 of them were that quick.
TEST(HotSeat, ConsecutiveBlockingCallsReuseTheSittingThread) {
  constexpr auto spin = 1s;
  constexpr int wanted = 19;
  EventLoop loop({.name = "test-caller"});
  EventLoop pool({.name = "tovrel-blocking", .threads = 4});
  auto seat = std::make_shared<HotSeat>(spin);
  std::thread::id previous_thread;
  Clock::time_point previous_began;
  int found_sitting = 0;
  const auto give_up = Clock::now() + tovrel::testing::eventually_limit;
  for (int call = 0; found_sitting < wanted && Clock::now() < give_up; ++call) {
    if (call > 0) wait_until_occupied(*seat);
    const auto began = Clock::now();
    auto result = run(loop, run_blocking(pool.executor(), [call] { return std::pair(call, std::this_thread::get_id()); },
                                         [] {}, seat));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->first, call);
    if (call > 0 && Clock::now() - previous_began < spin) {
      EXPECT_EQ(result->second, previous_thread) << "call " << call;
      ++found_sitting;
    }
    previous_thread = result->second;
    previous_began = began;
  }
  EXPECT_EQ(found_sitting, wanted);
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace tovrel::async
