// What our completion queues hand back: every operation started on a call carries a tag whose
// `complete` the thread that takes it from the queue runs with gRPC's `ok` (whichever thread
// drives the queue: for a server, its polling thread or an idle guest such as a lane thread). Shared by the server's
// and the clients' queues; completions must not block, since they hold up every call on the
// queue.
#pragma once

namespace tovrel::grpc_layer {

struct CompletionTag {
  void (*complete)(CompletionTag* tag, bool ok) = nullptr;
};

}  // namespace tovrel::grpc_layer
