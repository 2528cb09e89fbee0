#include "async/test_support.hpp"
#include "support/loop_hold.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <future>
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

namespace tovrel::async {
namespace {

// A receive on the sender's thread continues right where the value is sent, for a coroutine
// on a plain loop; on a strand, or with the value already there, it goes back to its executor.
TEST(Oneshot, ReceiveOnSenderThreadContinuesOnTheSendersThreadOnlyWhereItMay) {
  EventLoop loop({.name = "test-oneshot"});
  struct Case {
    bool on_strand;
    bool send_first;
    bool expect_sender_thread;
  };
  for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    auto [sender, receiver] = make_oneshot<int>();
    std::promise<std::thread::id> continued_on;
    auto continued = continued_on.get_future();
    auto task = [](OneshotReceiver<int> receiver, std::promise<std::thread::id>* where) -> asio::awaitable<void> {
      auto value = co_await receiver.receive_on_sender_thread();
      EXPECT_EQ(value.value(), 7);
      where->set_value(std::this_thread::get_id());
    };
    if (c.send_first) {
      ASSERT_TRUE(sender.send(7));
    }
    // The loop has one thread: once the executor the task runs on has run what was queued on
    // it, the task has reached its receive (and parked there, unless the value was sent first).
    if (c.on_strand) {
      auto strand = asio::make_strand(loop.executor());
      asio::co_spawn(strand, task(std::move(receiver), &continued_on), asio::detached);
      ASSERT_TRUE(tovrel::testing::wait_for_queued(strand));
    } else {
      asio::co_spawn(loop.executor(), task(std::move(receiver), &continued_on), asio::detached);
      ASSERT_TRUE(tovrel::testing::wait_for_queued(loop.executor()));
    }
    std::thread::id sender_thread;
    if (!c.send_first) {
      std::thread sending([&sender_thread, sender = std::move(sender)]() mutable {
        sender_thread = std::this_thread::get_id();
        EXPECT_TRUE(sender.send(7));
      });
      sending.join();
    }
    ASSERT_EQ(continued.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(continued.get() == sender_thread, c.expect_sender_thread)
        << "strand " << c.on_strand << ", sent first " << c.send_first;
  }
}

}  // namespace
}  // namespace tovrel::async
