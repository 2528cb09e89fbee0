// Who takes a server queue's completions: a guest thread that took it, the polling thread once
// a guest gave it back, a waiting guest at the polling thread's next completion; and the end
// of the queue when its shutdown comes from a guest's own completion.
#include <gtest/gtest.h>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <future>
#include <thread>

#include "grpc/server/server_queue.hpp"
#include "grpc/stream/completion_tag.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {
namespace {

using namespace std::chrono_literals;

// A completion due now that reports the thread it ran on, and optionally runs `action` there.
struct ThreadProbe final : CompletionTag {
  ThreadProbe() {
    complete = [](CompletionTag* tag, bool) {
      auto* probe = static_cast<ThreadProbe*>(tag);
      if (probe->action) probe->action();
      probe->ran_on.set_value(std::this_thread::get_id());
    };
  }
  void set(::grpc::ServerCompletionQueue* queue) {
    alarm.Set(queue, gpr_now(GPR_CLOCK_MONOTONIC), static_cast<CompletionTag*>(this));
  }
  std::function<void()> action;
  std::promise<std::thread::id> ran_on;
  ::grpc::Alarm alarm;
};

class CountingGuest final : public ServerQueue::Guest {
 public:
  void wake() override {
    std::lock_guard lock(mutex);
    ++wakes;
    woken.notify_all();
  }
  void wait_for_wake_after(int seen) {
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return wakes > seen; });
  }
  int wake_count() {
    std::lock_guard lock(mutex);
    return wakes;
  }

 private:
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
};

// A started gRPC server with no ports and no services: only its queue is used.
struct QueueFixture {
  QueueFixture() {
    keep_grpc_running();
    ::grpc::ServerBuilder builder;
    auto completion_queue = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    queue = std::make_shared<ServerQueue>(std::move(completion_queue));
  }
  ~QueueFixture() {
    server->Shutdown();
    queue->shut_down();
    if (poller.joinable()) {
      poller.join();
    } else {
      queue->run_polling_thread();  // drains what is left
    }
  }
  void start_polling() {
    poller = std::thread([queue = queue] { queue->run_polling_thread(); });
  }

  std::unique_ptr<::grpc::Server> server;
  std::shared_ptr<ServerQueue> queue;
  std::thread poller;
};

TEST(ServerQueue, AGuestThatTookTheQueueRunsItsCompletionsAndAKickEndsItsWait) {
  QueueFixture fixture;  // no polling thread: only the guest can run anything
  CountingGuest guest;
  ThreadProbe probe;
  std::thread::id guest_id;
  ServerQueue::Turn kicked = ServerQueue::Turn::timed_out;
  std::thread guest_thread([&] {
    guest_id = std::this_thread::get_id();
    if (!fixture.queue->try_take(guest)) {
      ADD_FAILURE() << "a free queue was refused";
      return;
    }
    probe.set(fixture.queue->queue());
    EXPECT_EQ(fixture.queue->run_one(guest, async::Clock::now() + 1h), ServerQueue::Turn::completed);
    fixture.queue->kick();
    kicked = fixture.queue->run_one(guest, async::Clock::now() + 1h);
    fixture.queue->give_back(guest);
  });
  guest_thread.join();
  auto ran_on = probe.ran_on.get_future();
  ASSERT_EQ(ran_on.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ran_on.get(), guest_id);
  EXPECT_EQ(kicked, ServerQueue::Turn::completed);
  EXPECT_FALSE(fixture.queue->drives(guest));
}

TEST(ServerQueue, ThePollingThreadTakesAQueueGivenBackAndHandsItToAWaitingGuest) {
  QueueFixture fixture;
  fixture.start_polling();
  CountingGuest guest;
  ThreadProbe first;
  first.set(fixture.queue->queue());
  ASSERT_EQ(first.ran_on.get_future().get(), fixture.poller.get_id());

  // While the polling thread drives, a guest waits; a completion later it is woken and can
  // take the queue (unless the lease ran out meanwhile on a slow machine: then again).
  bool taken = false;
  for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
    const int seen = guest.wake_count();
    if (attempt > 0 && fixture.queue->try_take(guest)) {
      taken = true;
      break;
    }
    ASSERT_FALSE(fixture.queue->try_take(guest));  // the polling thread drives
    ThreadProbe nudge;
    nudge.set(fixture.queue->queue());
    (void)nudge.ran_on.get_future().get();
    guest.wait_for_wake_after(seen);
  }
  ASSERT_TRUE(taken);

  // Given back, the queue is the polling thread's again once the lease runs out.
  fixture.queue->give_back(guest);
  ThreadProbe probe;
  probe.set(fixture.queue->queue());
  EXPECT_EQ(probe.ran_on.get_future().get(), fixture.poller.get_id());
}

TEST(ServerQueue, AShutdownFromAGuestsCompletionLetsThePollingThreadFinishTheDrain) {
  QueueFixture fixture;
  CountingGuest guest;
  ASSERT_TRUE(fixture.queue->try_take(guest));
  fixture.start_polling();  // waits: the guest drives
  ThreadProbe probe;
  probe.action = [&] {
    fixture.server->Shutdown();
    fixture.queue->shut_down();
  };
  probe.set(fixture.queue->queue());
  EXPECT_EQ(fixture.queue->run_one(guest, async::Clock::now() + 1h), ServerQueue::Turn::completed);
  EXPECT_FALSE(fixture.queue->drives(guest));
  fixture.poller.join();  // the polling thread saw the end
  EXPECT_TRUE(fixture.queue->ended());
  EXPECT_FALSE(fixture.queue->try_take(guest));
  fixture.queue->kick();  // a no-op once ended
}

}  // namespace
}  // namespace tovrel::grpc_layer
