// The client side of one bidirectional stream on gRPC's completion-queue API, on the process's
// client completion queue (client_completion_queue.hpp), whose completions run on whichever
// thread drives it: the caller blocked on the reply, or the queue's background thread.
//
//   caller thread ── write() ──> gRPC (the write is started on the caller's thread)
//   gRPC ── read completion ──> driving thread: size check, `on_message` (decode and hand the
//                                reply to its waiter, which is that same thread when the caller
//                                drives)
//
// One read is always outstanding, so a reply is taken as soon as it arrives; writes queue
// behind the one in flight and go out back to back. Headers are never awaited: the first
// request goes out with the call's start, and a server that refuses the call ends it with its
// status, which `on_end` reports. Any thread may write, end the writes or cancel; the handlers
// run on the driving thread, one at a time, and must not block; `on_end` once and last.
// Releasing the last handle ends the writes (as `writes_done`); the call's state lets go of
// itself, and of the channel, once gRPC has reported every operation it started (driven by the
// background thread when no caller waits).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "grpc/transport/transport.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::grpc_layer {

struct ClientStreamHandlers {
  // Each received body within the decoding limit, in arrival order. A status returned ends the
  // call (cancelled here) and is the one `on_end` reports.
  std::move_only_function<std::optional<::grpc::Status>(wire::SharedBytes)> on_message;
  // How the call ended: the server's status, OUT_OF_RANGE for a body over a size limit, the
  // status `on_message` returned, or CANCELLED after `cancel`; and whether any message came
  // before it (a server that refuses the call ends it before any). Runs once, after the last
  // `on_message`.
  std::move_only_function<void(::grpc::Status, bool)> on_end;
};

class ClientStreamCore {
 public:
  // Starts the call now, without waiting for anything from the server. Fails at once only for
  // metadata gRPC cannot send or a thread the system refuses.
  static std::expected<std::shared_ptr<ClientStreamCore>, ::grpc::Status> open(
      std::shared_ptr<::grpc::Channel> channel, std::string method, const CallMetadata& metadata,
      MessageLimits limits, ClientStreamHandlers handlers);

  // Queues `body` behind earlier writes; never waits. OUT_OF_RANGE (and the call cancelled)
  // for a body over the encoding limit; UNAVAILABLE "stream closed" once the stream can no
  // longer send (writes ended, a write failed, the call ended). A queued body is dropped if the
  // call ends first; `on_end` says why.
  std::expected<void, ::grpc::Status> write(::grpc::ByteBuffer body);
  // No more messages from this side once the queued ones are out. Later writes fail.
  void writes_done();
  void cancel();

  struct State;
  explicit ClientStreamCore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ClientStreamCore();
  ClientStreamCore(const ClientStreamCore&) = delete;
  ClientStreamCore& operator=(const ClientStreamCore&) = delete;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::grpc_layer
