// The one completion queue of every client call in the process, drained by one thread of our
// own ("tovrel-client-cq") that lives as long as the process. One thread, not one per call:
// gRPC's poller lets any idle thread waiting on any queue take the socket's next event and
// then hand it on, so every extra waiting thread costs a hand-off per message. The thread runs
// each operation's completion; completions must not block. Any thread may start operations.
#pragma once

#include <grpcpp/completion_queue.h>

#include "grpc/stream/completion_tag.hpp"

namespace tovrel::grpc_layer {

// Built (and its thread started) on first use.
::grpc::CompletionQueue& client_completion_queue();

}  // namespace tovrel::grpc_layer
