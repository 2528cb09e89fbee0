#include "core/env/lanes/idle_lane.hpp"

#include <asio/post.hpp>

#include "runtime/async/deadline.hpp"

namespace tovrel::core {

void IdleLane::wake() {
  asio::post(loop_, [] {});
}

void IdleLane::command_started() {
  idle_ = false;
  // Given back to another idle lane if one waits for it; else the polling thread takes it
  // after a lease, so a long command holds up no other call for longer than that.
  if (held_) {
    held_->give_back(*this);
    held_.reset();
  }
}

void IdleLane::run() {
  slot_.set_guest(this);
  this_thread_lane_slot() = &slot_;
  for (;;) {
    loop_.poll();
    if (loop_.stopped()) break;
    if (!idle_ || (!held_ && !take_queue())) {
      // Busy (a command waits for something), or no queue to drive: wait in the loop as a
      // lane without a server does; a command or the queue's hand-over wakes it.
      loop_.run_one();
      stop_wanting();
      continue;
    }
    slot_.set_waiting_in_queue(true);
    // A command sent just before the flag was up: its sender did not kick. It may run to its
    // end right here, giving the queue back on its way (idle again, but no longer driving).
    loop_.poll();
    if (loop_.stopped() || !idle_ || !held_) {
      slot_.set_waiting_in_queue(false);
      continue;
    }
    const auto turn = held_->run_one(*this, async::Clock::now() + idle_look_up);
    slot_.set_waiting_in_queue(false);
    if (held_ && (turn == grpc_layer::ServerQueue::Turn::ended || !held_->drives(*this))) {
      if (turn == grpc_layer::ServerQueue::Turn::ended) slot_.forget(held_);
      held_.reset();
    }
  }
  if (held_) held_->give_back(*this);
  held_.reset();
  stop_wanting();
  this_thread_lane_slot() = nullptr;
  slot_.set_guest(nullptr);
}

bool IdleLane::take_queue() {
  auto queue = slot_.queue();
  if (!queue) return false;
  if (queue->ended()) {
    slot_.forget(queue);
    return false;
  }
  if (!queue->try_take(*this)) {
    wanting_ = std::move(queue);
    return false;
  }
  held_ = std::move(queue);
  return true;
}

void IdleLane::stop_wanting() {
  if (!wanting_) return;
  wanting_->stop_wanting(*this);
  wanting_.reset();
}

}  // namespace tovrel::core
