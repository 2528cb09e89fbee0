// Releases, on a thread of our own, what may hold the last reference to a gRPC channel. gRPC
// runs callback reactions on the threads of one completion queue shared by every channel and
// server, and shuts that queue down (joining its threads, freeing it) when the last of them
// goes. A last channel released inside a reaction makes a thread of that queue join itself
// and free the queue it is still draining: a double free. Reactions therefore hand their call
// state here instead of dropping it. Any thread may call; costs one locked queue push; the
// objects are dropped in handing order on the thread "tovrel-grpc-rel".
#pragma once

#include <memory>

namespace tovrel::grpc_layer {

void release_off_grpc_threads(std::shared_ptr<void> object);

}  // namespace tovrel::grpc_layer
