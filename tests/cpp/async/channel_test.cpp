/*
 * Tests the channel pairs from make_unbounded_channel, make_bounded_channel and make_channel.
 * Sender copies share one channel. Buffered values are still delivered after the last sender goes,
 * and only then does a receive report closed. Closing the receiver or destroying it refuses later
 * sends and hands the value back inside the error. A bounded channel refuses or parks sends while
 * it is full. Awaiting calls are driven on an EventLoop through testing::run, from the test thread
 * or from producer threads.
 */
#include "async/test_support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tovrel::async {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoesAfterDraining) {
  EventLoop loop({.name = "test-channel"});
  auto [sender, receiver] = make_unbounded_channel<int>();
  // A copied sender keeps the channel open until both copies are gone.
  auto second = sender;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.try_send(i));
  { auto gone = std::move(sender); }
  ASSERT_TRUE(second.try_send(3));
  { auto gone = std::move(second); }
  // The four buffered values arrive in send order even though no sender is left.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run(loop, receiver.receive()).value(), i);
  EXPECT_EQ(run(loop, receiver.receive()).error(), WaitError::Kind::closed);
  EXPECT_EQ(receiver.try_receive().error(), WaitError::Kind::closed);
}

TEST(Channel, ReceiverGoneOrClosedRefusesSendsAndGivesTheValueBack) {
  // A move-only payload shows that a refused send returns the value itself rather than dropping
  // it.
  auto [sender, receiver] = make_unbounded_channel<std::unique_ptr<int>>();
  ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
  receiver.close();
  auto refused = sender.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, WaitError::Kind::closed);
  EXPECT_EQ(*refused.error().value, 2);
  EXPECT_EQ(*receiver.try_receive().value(), 1);  // buffered before close: still delivered
  EXPECT_EQ(receiver.try_receive().error(), WaitError::Kind::closed);
  { auto gone = std::move(receiver); }
  // Destroying the receiver is seen by the remaining sender as closed.
  EXPECT_TRUE(sender.is_closed());
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  EventLoop loop({.name = "test-channel", .threads = 2});
  // With capacity 2, two sends fill the channel; try_send then reports full and a deadline send
  // times out.
  auto [sender, receiver] = make_bounded_channel<int>(2);
  ASSERT_TRUE(sender.try_send(0));
  ASSERT_TRUE(sender.try_send(1));
  EXPECT_EQ(sender.try_send(2).error().error, WaitError::Kind::full);
  EXPECT_EQ(run(loop, sender.send_until(2, deadline_after(5ms))).error().error, WaitError::Kind::timed_out);

  // The thread takes the only sender, so the channel closes when the producer ends, and that
  // closure ends the receive loop below.
  std::thread producer([&loop, sender = std::move(sender)]() mutable {
    for (int i = 2; i < 50; ++i) EXPECT_TRUE(run(loop, sender.send(i)));
  });
  std::vector<int> got;
  for (;;) {
    auto next = run(loop, receiver.receive());
    if (!next) {
      EXPECT_EQ(next.error(), WaitError::Kind::closed);
      break;
    }
    got.push_back(*next);
    // The buffer never holds more than the capacity, because send waits for room.
    EXPECT_LE(receiver.size(), 2u);
  }
  producer.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, DroppedReceiverFailsAParkedBoundedSend) {
  EventLoop loop({.name = "test-channel"});
  auto [sender, receiver] = make_bounded_channel<int>(1);
  ASSERT_TRUE(sender.try_send(0));
  std::thread dropper([receiver = std::move(receiver)]() mutable {
    std::this_thread::sleep_for(10ms);
    auto gone = std::move(receiver);
  });
  // send(1) parks because the single slot is full; destroying the receiver on the other thread
  // fails it with closed and returns the value 1.
  auto sent = run(loop, sender.send(1));
  dropper.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().error, WaitError::Kind::closed);
  EXPECT_EQ(sent.error().value, 1);
}

// Producers on other threads race a receiver that keeps timing out and re-parking, then
// drop their senders: every message arrives exactly once and the end reads as `closed`.
TEST(Channel, TimedOutReceivesAndCloseRacingSendsLoseNothing) {
  EventLoop loop({.name = "test-channel", .threads = 4});
  // The same race runs unbounded and with capacity 3, so parked senders are exercised too.
  for (auto capacity : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
    auto [sender, receiver] = make_channel<int>(capacity);
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      // Each producer holds its own copy, and the values p * 2000 + i are distinct and cover [0,
      // 8000).
      threads.emplace_back([&loop, sender = sender, p]() mutable {
        for (int i = 0; i < per_producer; ++i) {
          auto sent = run(loop, sender.send(p * per_producer + i));
          EXPECT_TRUE(sent);
        }
      });
    }
    { auto gone = std::move(sender); }
    auto counted = run(loop, [](ChannelReceiver<int>& receiver) -> asio::awaitable<std::vector<int>> {
      std::vector<int> seen(producers * per_producer, 0);
      for (;;) {
        // A 20-microsecond timeout makes the receiver give up and wait again many times; errors
        // other than closed just loop.
        auto next = co_await receiver.receive_for(std::chrono::microseconds(20));
        if (next) {
          ++seen[*next];
        } else if (next.error() == WaitError::Kind::closed) {
          co_return seen;
        }
      }
    }(receiver));
    for (auto& thread : threads) thread.join();
    // Every value counted exactly once means no loss and no duplicate across timeouts and close.
    for (int count : counted) ASSERT_EQ(count, 1);
  }
}

}  // namespace
}  // namespace tovrel::async
