// Where an awaited read of a gRPC stream continues its coroutine once gRPC has completed it:
// posted to the coroutine's executor, or run on the gRPC thread that completed the read. The
// second saves one thread hand-off per message; the stream bridges allow it only for a plain
// io_context executor whose context has not stopped (a strand's exclusion holds only for
// work the strand runs). Header only; no state.
#pragma once

namespace tovrel::grpc_layer {

enum class ReadResumption {
  // Posted to the coroutine's executor.
  on_executor,
  // Run on the gRPC thread that completed the read, up to the coroutine's next suspension,
  // when the executor allows it (else posted). For readers that decode and hand work on: the
  // code up to the next suspension must not block, must be safe on any thread, and must not
  // let go of the last reference to a gRPC channel or server (see grpc_thread_release.hpp).
  on_grpc_thread,
};

}  // namespace tovrel::grpc_layer
