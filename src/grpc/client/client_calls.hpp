// Calls from a client channel through gRPC's generic stub, bridged to Asio coroutines:
// request metadata goes out as given (the caller attaches the token), bodies are checked
// against the service's limits in both directions with the statuses peers expect, and
// every completion resumes the awaiting coroutine on its own executor (a stream read may
// instead resume on the gRPC thread that completed it, see ReadResumption). Stream writes
// join a queue drained from gRPC's thread, so messages go out back to back. A stream has one
// reader task at a time; writes may come from any task; `ClientStream` handles may be shared.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "grpc/server/call_metadata.hpp"
#include "grpc/transport/read_resumption.hpp"
#include "grpc/transport/message_limits.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::grpc_layer {

struct UnaryResponse {
  CallMetadata metadata;  // the server's response headers
  wire::SharedBytes message;
};

// One unary call. A request over the encoding limit fails with OUT_OF_RANGE before
// anything is sent; a response over the decoding limit fails with OUT_OF_RANGE. With a
// deadline the call ends by itself (DEADLINE_EXCEEDED) once it passes.
asio::awaitable<std::expected<UnaryResponse, ::grpc::Status>> unary_call(
    std::shared_ptr<::grpc::Channel> channel, std::string method, CallMetadata metadata,
    ::grpc::ByteBuffer request, MessageLimits limits = MessageLimits::service(),
    std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

class ClientStreamReactor;

// One bidirectional stream. Dropping the last handle cancels the call if it is still open.
class ClientStream {
 public:
  // A received body; an error status that ended the call; nothing once the server ended
  // the stream with OK.
  using ReadOutcome = std::optional<std::expected<wire::SharedBytes, ::grpc::Status>>;

  // When `open` completes: once the server has admitted the call (its response headers
  // arrived), or at once after starting it. Many servers send their headers only with the
  // first reply, which a client that waits for them before its first request never gets; a
  // stream opened at once learns of a refusal from its first read, and its
  // response_metadata() stays unread.
  enum class Opening { on_admission, at_start };

  // Starts the call and completes as `opening` says, or with the status that refused it.
  static asio::awaitable<std::expected<std::shared_ptr<ClientStream>, ::grpc::Status>> open(
      std::shared_ptr<::grpc::Channel> channel, std::string method, CallMetadata metadata,
      MessageLimits limits = MessageLimits::service(), Opening opening = Opening::on_admission);

  explicit ClientStream(std::shared_ptr<ClientStreamReactor> reactor);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  const CallMetadata& response_metadata() const;
  // Reads the next message. With ReadResumption::on_grpc_thread a message that arrives while
  // the reader waits continues the reader on gRPC's thread; the reader must then leave that
  // thread (co_await a post to its executor) before it drops what may be the last handle of
  // this stream or anything else that holds a channel, and before it ends.
  asio::awaitable<ReadOutcome> read(ReadResumption resumption = ReadResumption::on_executor);
  // Messages queued beyond the one being sent before a writer has to wait.
  static constexpr std::size_t write_queue_capacity = 64;
  // Queues one message behind those written before it (from any task); completes at once
  // while the queue has room, else once gRPC has taken the message. OUT_OF_RANGE (and the
  // call cancelled) for a body over the encoding limit; the call's status, or UNAVAILABLE,
  // when the stream can no longer send (after writes_done, or a failed earlier write). A
  // queued message is dropped when the call ends first: the reader sees why it ended.
  asio::awaitable<std::expected<void, ::grpc::Status>> write(::grpc::ByteBuffer body);
  // No more messages from this side once the queued ones are out; call after the last write
  // completed. Later writes fail.
  void writes_done();
  void cancel();

 private:
  std::shared_ptr<ClientStreamReactor> reactor_;
};

}  // namespace tovrel::grpc_layer
