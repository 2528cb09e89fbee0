#include "grpc/stream/client_completion_queue.hpp"

#include <thread>

#include "runtime/async/event_loop.hpp"

namespace tovrel::grpc_layer {

::grpc::CompletionQueue& client_completion_queue() {
  // Never destroyed: calls may still be in flight when the process exits.
  static auto* queue = [] {
    auto* built = new ::grpc::CompletionQueue();
    std::thread([built] {
      async::set_current_thread_name("tovrel-client-cq");
      drain_completions(*built);
    }).detach();
    return built;
  }();
  return *queue;
}

}  // namespace tovrel::grpc_layer
