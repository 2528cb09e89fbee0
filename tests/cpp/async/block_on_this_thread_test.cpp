#include "runtime/async/async.hpp"
#include "runtime/async/spinning.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrel::async {
namespace {

// Senders on threads of their own, fed through a queue, so every reply crosses threads.
class SenderPool {
 public:
  explicit SenderPool(std::size_t threads) {
    for (std::size_t index = 0; index < threads; ++index) {
      threads_.emplace_back([this] { run(); });
    }
  }
  ~SenderPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void send_later(OneshotSender<int> sender) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(sender));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      OneshotSender<int> sender;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) return;
        sender = std::move(queued_.front());
        queued_.pop_front();
      }
      (void)sender.send(7);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OneshotSender<int>> queued_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A call that never finishes is what these tests look for: a reply late on a loaded machine,
// with every thread here fighting for a few cores, must not look like one.
constexpr auto reply_patience = std::chrono::seconds(20);

// Four callers (and as many senders) per CPU this process may run on, and never fewer than 8.
template <typename Receive>
int calls_left_unfinished(Receive receive, int calls_per_caller) {
  const std::size_t callers = static_cast<std::size_t>(std::max(8, 4 * usable_cpu_count()));
  SenderPool senders(callers);
  std::atomic<int> unfinished{0};
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < callers; ++index) {
    threads.emplace_back([&] {
      for (int call = 0; call < calls_per_caller && unfinished.load() == 0; ++call) {
        auto [sender, receiver] = make_oneshot<int>();
        senders.send_later(std::move(sender));
        auto result = block_on_this_thread(
            receive(std::move(receiver)),
            BlockOptions{.deadline = deadline_after(reply_patience + std::chrono::seconds(10))});
        if (!result || *result != 7) unfinished.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return unfinished.load();
}

// Each blocking call runs on a context of its own that the caller destroys once it has
// stopped, while the thread that sent the reply may still be inside asio letting go of its
// work on that context (the release that stops it). Destroyed under it, that thread writes
// into freed memory, often the next call's context, which then stands stopped with its
// operation parked: the call never finishes. The window is a few instructions wide, so a
// plain build rarely shows it here (a soak of a million model predicts did, within a
// minute); under AddressSanitizer a hit is reported as a use after free in the scheduler's
// stop. Many threads on few cores, so senders are preempted at every point of the hand-over.
TEST(BlockOnThisThread, ManyCallsWithRepliesFromOtherThreadsAllFinish) {
  auto receive = [](OneshotReceiver<int> receiver) -> asio::awaitable<int> {
    auto received = co_await receiver.receive_for(reply_patience);
    co_return received ? *received : -1;
  };
  EXPECT_EQ(calls_left_unfinished(receive, 4000), 0);
}

// The same with the reply resuming the call's coroutine on the sender's thread, which then
// runs the call to its end and lets go of the context last.
TEST(BlockOnThisThread, CallsFinishedOnTheSendersThreadAllFinish) {
  auto receive = [](OneshotReceiver<int> receiver) -> asio::awaitable<int> {
    auto received = co_await receiver.receive_until_on_sender_thread(deadline_after(reply_patience));
    co_return received ? *received : -1;
  };
  EXPECT_EQ(calls_left_unfinished(receive, 4000), 0);
}

}  // namespace
}  // namespace tovrel::async
