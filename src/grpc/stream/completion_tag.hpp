// What our completion queues hand back: every operation started on a call carries a tag whose
// `complete` the thread that takes it from the queue runs with gRPC's `ok` (the server's one
// polling thread; for the clients' queue, whichever thread drives it). Shared by the server's
// and the clients' queues; completions must not block, since they hold up every call on the
// queue.
#pragma once

namespace tovrel::grpc_layer {

struct CompletionTag {
  void (*complete)(CompletionTag* tag, bool ok) = nullptr;
};

// Runs completions until the queue is shut down and drained.
template <typename Queue>
void drain_completions(Queue& queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
    auto* completion = static_cast<CompletionTag*>(tag);
    completion->complete(completion, ok);
  }
}

}  // namespace tovrel::grpc_layer
