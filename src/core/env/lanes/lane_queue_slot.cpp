#include "core/env/lanes/lane_queue_slot.hpp"

namespace tovrel::core {

const LaneQueueSlot*& this_thread_lane_slot() {
  thread_local const LaneQueueSlot* slot = nullptr;
  return slot;
}

void LaneQueueSlot::attach(std::shared_ptr<grpc_layer::ServerQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  if (guest_ != nullptr) guest_->wake();
}

std::shared_ptr<grpc_layer::ServerQueue> LaneQueueSlot::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

void LaneQueueSlot::forget(const std::shared_ptr<grpc_layer::ServerQueue>& queue) {
  std::lock_guard lock(mutex_);
  if (queue_ == queue) queue_.reset();
}

void LaneQueueSlot::set_guest(grpc_layer::ServerQueue::Guest* guest) {
  std::lock_guard lock(mutex_);
  guest_ = guest;
}

void LaneQueueSlot::set_waiting_in_queue(bool waiting) {
  waiting_in_queue_.store(waiting, std::memory_order_seq_cst);
  // Pairs with the fence in `wake_if_waiting_in_queue`: either the sender sees the lane
  // waiting, or the lane's look at its loop after this sees the command.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void LaneQueueSlot::wake_if_waiting_in_queue() const {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!waiting_in_queue_.load(std::memory_order_seq_cst)) return;
  if (this_thread_lane_slot() == this) return;
  if (auto queue = this->queue()) queue->kick();
}

}  // namespace tovrel::core
