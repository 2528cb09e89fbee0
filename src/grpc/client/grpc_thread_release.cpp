#include "grpc/client/grpc_thread_release.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/async/event_loop.hpp"

namespace tovrel::grpc_layer {
namespace {

struct ReleaseQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<void>> objects;
  bool started = false;
};

// Never destroyed, and its thread never joined: releases may be handed over until the end.
ReleaseQueue& release_queue() {
  static auto* queue = new ReleaseQueue();
  return *queue;
}

void run_releases(ReleaseQueue& queue) {
  async::set_current_thread_name("tovrel-grpc-rel");
  std::unique_lock lock(queue.mutex);
  for (;;) {
    queue.ready.wait(lock, [&] { return !queue.objects.empty(); });
    std::shared_ptr<void> object = std::move(queue.objects.front());
    queue.objects.pop_front();
    lock.unlock();
    object.reset();
    lock.lock();
  }
}

}  // namespace

void release_off_grpc_threads(std::shared_ptr<void> object) {
  if (!object) return;
  ReleaseQueue& queue = release_queue();
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(std::move(object));
  if (!queue.started) {
    try {
      std::thread([&queue] { run_releases(queue); }).detach();
      queue.started = true;
    } catch (const std::system_error&) {
      // No thread to spare: what is queued stays alive (a later call tries again), which is
      // safe; releasing it here, on a gRPC thread, is not.
      return;
    }
  }
  queue.ready.notify_one();
}

}  // namespace tovrel::grpc_layer
