#include "grpc/server/server_queue.hpp"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <algorithm>
#include <thread>

#include "grpc/stream/completion_tag.hpp"

namespace tovrel::grpc_layer {
namespace {

using async::Clock;
using async::Deadline;

// The polling thread's wait in gRPC; it looks up at every completion anyway.
constexpr std::chrono::seconds polling_cap{1};

gpr_timespec monotonic_deadline(Deadline until) {
  const auto left = std::clamp(until - Clock::now(), Clock::duration::zero(),
                               std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)));
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_micros(micros, GPR_TIMESPAN));
}

// An alarm due now: its completion only makes the driver's wait return. It frees itself there.
struct Kick final : CompletionTag {
  Kick() { complete = [](CompletionTag* tag, bool) { std::unique_ptr<Kick> done(static_cast<Kick*>(tag)); }; }
  ::grpc::Alarm alarm;
};

}  // namespace

ServerQueue::ServerQueue(std::unique_ptr<::grpc::ServerCompletionQueue> queue) : queue_(std::move(queue)) {}

ServerQueue::~ServerQueue() {
  // Nobody else holds the queue now; gRPC needs it shut down and drained before it goes (a
  // server whose polling thread never started leaves that to here).
  if (ended_) return;
  if (!shutting_down_) queue_->Shutdown();
  while (next(Clock::now() + polling_cap) != Turn::ended) {
  }
}

ServerQueue::Turn ServerQueue::next(Deadline until) {
  void* tag = nullptr;
  bool ok = false;
  switch (queue_->AsyncNext(&tag, &ok, monotonic_deadline(until))) {
    case ::grpc::CompletionQueue::GOT_EVENT: {
      auto* completion = static_cast<CompletionTag*>(tag);
      completion->complete(completion, ok);
      return Turn::completed;
    }
    case ::grpc::CompletionQueue::TIMEOUT:
      return Turn::timed_out;
    case ::grpc::CompletionQueue::SHUTDOWN:
      break;
  }
  std::lock_guard lock(mutex_);
  end_locked();
  return Turn::ended;
}

void ServerQueue::end_locked() {
  ended_ = true;
  driver_ = nullptr;
  poller_wake_.notify_all();
  for (Guest* guest : wanting_) guest->wake();
  wanting_.clear();
}

void ServerQueue::run_polling_thread() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (ended_) return;
        if (driver_ == nullptr) {
          if (Clock::now() >= lease_end_) break;
          poller_wake_.wait_until(lock, lease_end_);
        } else {
          // A guest gives the queue back without waking this thread: it looks again a lease later.
          poller_wake_.wait_for(lock, guest_lease);
        }
      }
      driver_ = &polling_;
    }
    for (;;) {
      if (next(Clock::now() + polling_cap) == Turn::ended) return;
      std::lock_guard lock(mutex_);
      if (!wanting_.empty()) {
        // An idle guest waits for the queue: it is the guest's for as long as it stays idle.
        driver_ = nullptr;
        lease_end_ = Clock::now() + guest_lease;
        wanting_.front()->wake();
        wanting_.erase(wanting_.begin());
        break;
      }
    }
  }
}

void ServerQueue::shut_down() {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
    if (driver_ != nullptr && driver_ != &polling_ && guest_thread_ == std::this_thread::get_id()) {
      // Called from a guest's own completion: it cannot wait in gRPC again before that
      // returns, so the polling thread finishes the drain. Any other guest sees the end there.
      driver_ = nullptr;
      lease_end_ = Clock::now();
      poller_wake_.notify_all();
    }
  }
  queue_->Shutdown();
}

bool ServerQueue::try_take(Guest& guest) {
  std::lock_guard lock(mutex_);
  if (ended_ || shutting_down_) return false;
  if (driver_ == &guest) return true;
  if (driver_ == nullptr) {
    driver_ = &guest;
    guest_thread_ = std::this_thread::get_id();
    std::erase(wanting_, &guest);
    return true;
  }
  if (std::find(wanting_.begin(), wanting_.end(), &guest) == wanting_.end()) wanting_.push_back(&guest);
  return false;
}

void ServerQueue::stop_wanting(Guest& guest) {
  std::lock_guard lock(mutex_);
  std::erase(wanting_, &guest);
}

void ServerQueue::give_back(Guest& guest) {
  std::lock_guard lock(mutex_);
  if (driver_ != &guest) return;
  driver_ = nullptr;
  lease_end_ = Clock::now() + guest_lease;
  // Another idle guest takes over at once: a request for its lane, or for any other, must not
  // wait for the command this guest is starting.
  if (!wanting_.empty()) {
    wanting_.front()->wake();
    wanting_.erase(wanting_.begin());
  }
}

bool ServerQueue::drives(const Guest& guest) const {
  std::lock_guard lock(mutex_);
  return driver_ == &guest;
}

bool ServerQueue::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

ServerQueue::Turn ServerQueue::run_one(Guest&, Deadline until) { return next(until); }

void ServerQueue::kick() {
  std::lock_guard lock(mutex_);
  // An alarm set on a queue that is shutting down is a fault in gRPC; the drain wakes anyway.
  if (shutting_down_ || ended_) return;
  auto kick = std::make_unique<Kick>();
  kick->alarm.Set(queue_.get(), gpr_now(GPR_CLOCK_MONOTONIC), static_cast<CompletionTag*>(kick.get()));
  (void)kick.release();  // freed by its completion
}

}  // namespace tovrel::grpc_layer
