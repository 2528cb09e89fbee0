// The completion queue of one gRPC server, and which thread takes its completions.
//
// Exactly one thread drives the queue at a time (waits in it and runs what it returns). The
// server's polling thread ("tovrel-server-cq") drives it unless a guest does: a thread that
// has nothing of its own to do (an idle lane thread) may take the queue, so a request it
// reads for itself runs where it was read instead of being handed over (each hand-off costs
// a wake-up of tens of microseconds, more than a trivial step). Completions run on whichever
// thread drives and must not block.
//
// Who drives when:
//   - A guest takes the queue when nobody drives it and keeps it while it stays idle; it gives
//     it back as soon as work of its own starts, to the first other guest waiting for it (woken
//     then), or to nobody.
//   - A queue given back stays free for a short lease (`guest_lease`), so a guest that comes
//     straight back (a loop of steps) finds it free; past the lease the polling thread takes
//     it, so completions never wait longer than that for a guest that is busy.
//   - A guest that finds the queue taken is woken (`Guest::wake`) when the polling thread next
//     runs a completion, and may take it then.
//   - `kick` makes the driver's wait return at once: for a guest woken by something other
//     than a completion (work sent to it from another thread).
// Shut down once, after the server; whoever drives sees the end and nobody drives after it.
// Shared by reference count: a guest may hold it past the server.
#pragma once

#include <condition_variable>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/async/deadline.hpp"

namespace grpc {
class ServerCompletionQueue;
}

namespace tovrel::grpc_layer {

// How long a queue a guest gave back stays free before the polling thread takes it.
inline constexpr std::chrono::milliseconds guest_lease{10};

class ServerQueue {
 public:
  // A thread that may drive the queue while idle.
  class Guest {
   public:
    // Called from the driving thread, under the queue's lock: the queue may be free now. Must
    // not block nor call back into the queue; a wake before the guest's next wait must end it.
    virtual void wake() = 0;

   protected:
    ~Guest() = default;
  };

  explicit ServerQueue(std::unique_ptr<::grpc::ServerCompletionQueue> queue);
  // Shuts the queue down and runs what is left, unless it has ended.
  ~ServerQueue();
  ServerQueue(const ServerQueue&) = delete;
  ServerQueue& operator=(const ServerQueue&) = delete;

  ::grpc::ServerCompletionQueue* queue() const noexcept { return queue_.get(); }

  // The polling thread's body: drives the queue whenever no guest does, until it has shut
  // down and every completion has run.
  void run_polling_thread();
  // Shuts the queue down (after the server's shutdown); any thread. Called from the driving
  // guest's own completion, the guest gives the queue back, so the polling thread can finish
  // the drain.
  void shut_down();

  // On the guest's thread. True: the guest drives until it gives the queue back (or the
  // queue ends). False: someone else drives, or the queue has ended; the guest is woken at
  // the next hand-over unless it calls `stop_wanting`.
  bool try_take(Guest& guest);
  void stop_wanting(Guest& guest);
  // Gives the queue back if `guest` drives it; wakes the first guest waiting for it, if any.
  void give_back(Guest& guest);
  bool drives(const Guest& guest) const;
  bool ended() const;

  enum class Turn { completed, timed_out, ended };
  // Waits for one completion until `until` and runs it. Only while `guest` drives; the
  // completion may make it give the queue back (`shut_down`).
  Turn run_one(Guest& guest, async::Deadline until);

  // Makes the driver's current or next wait return at once. Any thread; a no-op once the
  // queue shuts down.
  void kick();

 private:
  Turn next(async::Deadline until);
  void end_locked();

  std::unique_ptr<::grpc::ServerCompletionQueue> queue_;
  mutable std::mutex mutex_;
  std::condition_variable poller_wake_;
  // nullptr: nobody; &polling_: the polling thread; else the guest that drives.
  const void* driver_ = nullptr;
  std::thread::id guest_thread_;  // of the guest that drives
  const char polling_ = 0;
  async::Deadline lease_end_{};
  std::vector<Guest*> wanting_;
  bool shutting_down_ = false;
  bool ended_ = false;
};

}  // namespace tovrel::grpc_layer
