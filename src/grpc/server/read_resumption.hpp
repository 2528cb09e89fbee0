// Where an awaited read of a gRPC stream continues its coroutine once gRPC has completed it:
// posted to the coroutine's executor, or run on the gRPC thread that completed the read. The
// second saves one thread hand-off per message; the stream bridges allow it only for a plain
// io_context executor whose context has not stopped (a strand's exclusion holds only for
// work the strand runs). Header only; no state.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <utility>

#include "runtime/async/executor_target.hpp"

namespace tovrel::grpc_layer {

enum class ReadResumption {
  // Posted to the coroutine's executor.
  on_executor,
  // Run on the gRPC thread that completed the read, up to the coroutine's next suspension,
  // when the executor allows it (else posted). For readers that decode and hand work on: the
  // code up to the next suspension must not block, must be safe on any thread, and must not
  // let go of the last reference to a gRPC channel or server (a server's destructor joins the
  // very thread that drains its queue).
  on_grpc_thread,
};

// The continuation a stream bridge hands its reactor for one awaited read: called with the
// outcome and whether the call comes from inside the read's own reaction (OnReadDone), it
// resumes `handler` right there when `resumption` and `executor` allow it, otherwise posts it
// to `executor`.
template <typename Outcome, typename Handler, typename Executor>
auto read_continuation(Handler handler, Executor executor, ReadResumption resumption) {
  asio::io_context* inline_context = nullptr;
  if (resumption == ReadResumption::on_grpc_thread) {
    if (const auto* plain = async::executor_target<asio::io_context::executor_type>(executor)) {
      inline_context = &plain->context();
    }
  }
  return [handler = std::move(handler), executor = std::move(executor), inline_context](Outcome outcome,
                                                                                         bool in_reaction) mutable {
    // A stopped loop runs nothing more of its coroutines, and neither does this.
    if (in_reaction && inline_context != nullptr && !inline_context->stopped()) {
      std::move(handler)(std::move(outcome));
      return;
    }
    asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    });
  };
}

}  // namespace tovrel::grpc_layer

