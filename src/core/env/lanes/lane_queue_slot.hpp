// `LaneQueueSlot`: what a lane's senders and its thread share besides the command channel:
// the completion queue of the server that serves the lane, which the lane's thread drives
// while it is idle (see `grpc_layer::ServerQueue`), and whether it is waiting in that queue
// right now, in which case a command sent from another thread has to wake it there. Any
// thread may attach a queue or send; the guest fields belong to the lane's thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "grpc/server/server_queue.hpp"

namespace tovrel::core {

class LaneQueueSlot {
 public:
  // The queue of the server that now serves the lane's endpoint; wakes the lane if it idles.
  void attach(std::shared_ptr<grpc_layer::ServerQueue> queue);
  std::shared_ptr<grpc_layer::ServerQueue> queue() const;
  // Drops `queue` if it is still the attached one (it has ended).
  void forget(const std::shared_ptr<grpc_layer::ServerQueue>& queue);

  // After a command was queued: wakes the lane if it waits in the server's queue, unless the
  // sender is the lane's thread itself (it looks at its commands before it waits again).
  void wake_if_waiting_in_queue() const;

  // The lane's thread, while it runs: woken when a queue is attached.
  void set_guest(grpc_layer::ServerQueue::Guest* guest);
  // Set by the lane's thread around each wait in the server's queue.
  void set_waiting_in_queue(bool waiting);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<grpc_layer::ServerQueue> queue_;
  grpc_layer::ServerQueue::Guest* guest_ = nullptr;
  std::atomic<bool> waiting_in_queue_{false};
};

// The slot of the lane whose thread this is, or null.
const LaneQueueSlot*& this_thread_lane_slot();

}  // namespace tovrel::core
