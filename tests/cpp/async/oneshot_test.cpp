#include "async/test_support.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Oneshot, ValueSentBeforeOrAfterTheReceiveArrives) {
  EventLoop loop({.name = "test-oneshot", .threads = 2});
  auto [early_sender, early_receiver] = make_oneshot<std::string>();
  ASSERT_TRUE(early_sender.send("early"));
  EXPECT_EQ(run(loop, early_receiver.receive()).value(), "early");
  // The value is taken once; a second receive reports the pair as finished.
  EXPECT_EQ(run(loop, early_receiver.receive()).error(), WaitError::Kind::closed);

  auto [sender, receiver] = make_oneshot<std::string>();
  std::thread late([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sender.send("late"));
  });
  EXPECT_EQ(run(loop, receiver.receive()).value(), "late");
  late.join();
}

TEST(Oneshot, DroppedSenderClosesAndSendToGoneReceiverGivesValueBack) {
  EventLoop loop({.name = "test-oneshot"});
  auto [sender, receiver] = make_oneshot<int>();
  std::thread dropper([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(sender);
  });
  EXPECT_EQ(run(loop, receiver.receive()).error(), WaitError::Kind::closed);
  dropper.join();

  auto [orphan_sender, orphan_receiver] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_TRUE(orphan_sender.is_open());
  { auto gone = std::move(orphan_receiver); }
  EXPECT_FALSE(orphan_sender.is_open());
  auto sent = orphan_sender.send(std::make_unique<int>(7));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error(), 7);
}

TEST(Oneshot, TimedOutOrCancelledReceiveLosesNothing) {
  EventLoop loop({.name = "test-oneshot"});
  auto [sender, receiver] = make_oneshot<int>();
  EXPECT_EQ(run(loop, receiver.receive_for(5ms)).error(), WaitError::Kind::timed_out);
  EXPECT_EQ(receiver.try_receive().error(), WaitError::Kind::empty);

  // Racing with a timer through Asio's own operator: the receive is cancelled, not leaked.
  using namespace asio::experimental::awaitable_operators;
  auto raced = run(loop, [](OneshotReceiver<int>& receiver) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto winner = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  }(receiver));
  EXPECT_TRUE(raced);

  ASSERT_TRUE(sender.send(42));
  EXPECT_EQ(run(loop, receiver.receive()).value(), 42);
}

// Send and drop race a receive that is parking at the same moment, from other threads; every
// receive must end exactly once with the value or `closed`, never hang.
TEST(Oneshot, SendOrDropRacingAParkingReceive) {
  EventLoop loop({.name = "test-oneshot", .threads = 4});
  constexpr int rounds = 600;
  std::atomic<int> values{0};
  std::atomic<int> closed{0};
  for (int round = 0; round < rounds; ++round) {
    auto [sender, receiver] = make_oneshot<int>();
    std::thread other([sender = std::move(sender), round]() mutable {
      if (round % 2 == 0) {
        sender.send(round);
      } else {
        auto gone = std::move(sender);
      }
    });
    auto got = run(loop, receiver.receive_for(5s));
    other.join();
    if (got) {
      EXPECT_EQ(*got, round);
      ++values;
    } else {
      EXPECT_EQ(got.error(), WaitError::Kind::closed);
      ++closed;
    }
  }
  EXPECT_EQ(values.load(), rounds / 2);
  EXPECT_EQ(closed.load(), rounds / 2);
}

// A value sent at the moment a receive times out is either received or kept for the next
// receive: never lost.
TEST(Oneshot, DeadlineRacingASendNeverLosesTheValue) {
  EventLoop loop({.name = "test-oneshot", .threads = 4});
  for (int round = 0; round < 300; ++round) {
    auto [sender, receiver] = make_oneshot<int>();
    std::thread other([sender = std::move(sender)]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      sender.send(1);
    });
    auto first = run(loop, receiver.receive_for(std::chrono::microseconds(200)));
    other.join();
    if (!first) {
      ASSERT_EQ(first.error(), WaitError::Kind::timed_out);
      EXPECT_EQ(receiver.try_receive().value(), 1);
    }
  }
}

}  // namespace
}  // namespace tovrel::async
