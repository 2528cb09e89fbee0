#include "grpc/stream/client_completion_queue.hpp"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <sched.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/async/event_loop.hpp"
#include "runtime/async/spinning.hpp"

namespace tovrel::grpc_layer {
namespace {

using async::Clock;
using async::Deadline;

// A driving caller looks up from gRPC this often: for work that reaches it other than through
// the queue (a handler another thread posts to its context, a timer of its own).
constexpr std::chrono::milliseconds caller_poll_cap{5};
// The background thread's wait in gRPC; it looks up at every completion anyway.
constexpr std::chrono::seconds background_poll_cap{1};

gpr_timespec monotonic_deadline(Deadline until) {
  const auto left = std::max(until - Clock::now(), Clock::duration::zero());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_micros(micros, GPR_TIMESPAN));
}

enum class Driver { none, background, caller };

// Set while this thread drives the queue, so a wait nested inside a completion or a handler
// it runs drives on instead of waiting for itself.
thread_local bool this_thread_drives = false;

// Work this thread handed to another that wakes it when done (`expect_client_queue_hand_back`).
// A hand-back that usually comes soon is waited for by polling the queue, yielding the CPU
// between two looks, instead of sleeping in it: waking a thread asleep on an idle core costs
// about 50 us, several times a small model call, while the thread that does the work (often
// woken onto this very CPU) runs in the yields. One that usually takes longer than
// `hand_back_poll_cap` is slept for, as is every one below four usable CPUs or with
// TOVREL_POOL_SPIN=off.
struct HandBack {
  Clock::time_point since{};
  bool pending = false;
  double smoothed_us = 50.0;
};
thread_local HandBack hand_back;
constexpr double hand_back_poll_cap_us = 300.0;

bool polling_allowed() {
  static const bool allowed = async::usable_cpu_count() >= 4 && !async::switched_off("TOVREL_POOL_SPIN");
  return allowed;
}

// True while this thread should still poll for its hand-back rather than sleep.
bool polling_for_hand_back(Clock::time_point now) {
  if (!hand_back.pending || hand_back.smoothed_us > hand_back_poll_cap_us || !polling_allowed()) return false;
  const auto window = std::chrono::microseconds(static_cast<long>(2.0 * hand_back.smoothed_us + 20.0));
  if (now < hand_back.since + window) return true;
  hand_back.pending = false;  // overdue: this one is slept for, and measured as it comes
  hand_back.smoothed_us += 0.2 * (std::chrono::duration<double, std::micro>(now - hand_back.since).count() * 2.0 -
                                  hand_back.smoothed_us);
  return false;
}

void hand_back_arrived() {
  if (!hand_back.pending) return;
  hand_back.pending = false;
  const double took = std::chrono::duration<double, std::micro>(Clock::now() - hand_back.since).count();
  hand_back.smoothed_us += 0.2 * (took - hand_back.smoothed_us);
}

// An alarm already due: its completion only makes the driver's wait return. It frees itself there.
struct Kick final : CompletionTag {
  Kick() {
    complete = [](CompletionTag* tag, bool) {
      std::unique_ptr<Kick> done(static_cast<Kick*>(tag));
      hand_back_arrived();
    };
  }
  ::grpc::Alarm alarm;
};

class ClientQueue {
 public:
  ClientQueue() {
    std::thread([this] {
      async::set_current_thread_name("tovrel-client-cq");
      this_thread_drives = true;  // a completion it runs never waits for the queue
      run_background();
    }).detach();
  }

  ::grpc::CompletionQueue queue;

  // A caller that drives sleeps in gRPC, where a post to its context does not reach it.
  void wake_driving_caller() {
    {
      std::lock_guard lock(mutex_);
      if (driver_ != Driver::caller) return;
    }
    // Due in the past, not now: gRPC rounds a deadline up to its next millisecond, and a
    // millisecond is what this wake exists to save.
    auto kick = std::make_unique<Kick>();
    kick->alarm.Set(&queue, gpr_inf_past(GPR_CLOCK_MONOTONIC), static_cast<CompletionTag*>(kick.get()));
    (void)kick.release();
  }

  void drive_as_caller(QueueCaller& caller, Deadline until) {
    if (this_thread_drives) {
      drive(caller, until);
      return;
    }
    for (;;) {
      if (caller.finished() || Clock::now() >= until) return;
      std::unique_lock lock(mutex_);
      if (driver_ == Driver::none) {
        driver_ = Driver::caller;
        lock.unlock();
        // Given back however the drive ends (a handler that throws included).
        Driving driving(*this);
        drive(caller, until);
        return;
      }
      Wanting wanting(*this, caller);
      lock.unlock();
      caller.wait_until(std::min(until, Clock::now() + caller_poll_cap));
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable background_wake_;
  Driver driver_ = Driver::none;
  Deadline lease_end_{};  // a queue given back by a caller is the background's once this passed
  std::vector<QueueCaller*> wanting_;  // callers waiting for the queue; each removes itself

  // Takes one completion (or none by `until`) and runs it; false once the queue shut down.
  bool run_one(Deadline until) {
    void* tag = nullptr;
    bool ok = false;
    switch (queue.AsyncNext(&tag, &ok, monotonic_deadline(until))) {
      case ::grpc::CompletionQueue::GOT_EVENT: {
        auto* completion = static_cast<CompletionTag*>(tag);
        completion->complete(completion, ok);
        return true;
      }
      case ::grpc::CompletionQueue::TIMEOUT:
        return true;
      case ::grpc::CompletionQueue::SHUTDOWN:
        return false;
    }
    return false;
  }

  void drive(QueueCaller& caller, Deadline until) {
    for (;;) {
      if (caller.finished()) return;
      const auto now = Clock::now();
      if (now >= until) return;
      if (polling_for_hand_back(now)) {
        // A deadline already passed makes gRPC look without waiting.
        if (!run_one(now)) return;
        sched_yield();
        continue;
      }
      if (!run_one(std::min(until, now + caller_poll_cap))) return;
    }
  }

  // This thread drives until destroyed; then the queue is free, and a caller waiting for it
  // is woken to take it.
  struct Driving {
    explicit Driving(ClientQueue& queue) : queue(queue) { this_thread_drives = true; }
    ~Driving() {
      this_thread_drives = false;
      std::lock_guard lock(queue.mutex_);
      queue.driver_ = Driver::none;
      queue.lease_end_ = Clock::now() + caller_lease;
      queue.wake_wanting_locked();
    }
    ClientQueue& queue;
  };

  // `caller` is on the list of callers to wake while this lives. Built under the mutex.
  struct Wanting {
    Wanting(ClientQueue& queue, QueueCaller& caller) : queue(queue), caller(caller) {
      queue.wanting_.push_back(&caller);
    }
    ~Wanting() {
      std::lock_guard lock(queue.mutex_);
      std::erase(queue.wanting_, &caller);
    }
    ClientQueue& queue;
    QueueCaller& caller;
  };

  void wake_wanting_locked() {
    for (QueueCaller* caller : wanting_) caller->wake();
  }

  // Not woken when a caller gives the queue back (that would cost the caller's loop a wake-up
  // per call): it looks again when the lease runs out, or a lease later while a caller drives.
  void run_background() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (driver_ == Driver::none) {
            if (Clock::now() >= lease_end_) break;
            background_wake_.wait_until(lock, lease_end_);
          } else {
            background_wake_.wait_for(lock, caller_lease);
          }
        }
        driver_ = Driver::background;
      }
      for (;;) {
        if (!run_one(Clock::now() + background_poll_cap)) return;  // never shut down, but safe
        std::lock_guard lock(mutex_);
        if (!wanting_.empty()) {
          // A caller blocks on a call: the queue is its for the rest of its wait.
          driver_ = Driver::none;
          lease_end_ = Clock::now() + caller_lease;
          wake_wanting_locked();
          break;
        }
      }
    }
  }
};

// Throws std::system_error when the background thread cannot be started (tried again on the
// next use).
ClientQueue& started_client_queue() {
  static ClientQueue* const instance = new ClientQueue();
  return *instance;
}

ClientQueue* client_queue() {
  try {
    return &started_client_queue();
  } catch (const std::system_error&) {
    return nullptr;
  }
}

class ContextCaller final : public QueueCaller {
 public:
  explicit ContextCaller(asio::io_context& context) : context_(context) {}

  bool finished() override {
    context_.poll();
    return context_.stopped();
  }
  void wait_until(Deadline until) override { context_.run_one_until(until); }
  void wake() override {
    asio::post(context_, [] {});
  }

 private:
  asio::io_context& context_;
};

}  // namespace

::grpc::CompletionQueue& client_completion_queue() { return started_client_queue().queue; }

void drive_client_queue(QueueCaller& caller, Deadline until) {
  ClientQueue* queue = client_queue();
  if (queue == nullptr) {
    // No call can have started on a queue that does not exist: only the caller's own work.
    while (!caller.finished() && Clock::now() < until) caller.wait_until(until);
    return;
  }
  queue->drive_as_caller(caller, until);
}

void expect_client_queue_hand_back() {
  hand_back.since = Clock::now();
  hand_back.pending = true;
}

void wake_client_queue_caller() {
  if (ClientQueue* queue = client_queue()) queue->wake_driving_caller();
}

void run_driving_client_queue(asio::io_context& context, Deadline until) {
  ContextCaller caller(context);
  drive_client_queue(caller, until);
}

}  // namespace tovrel::grpc_layer
