// One server call seen through gRPC's generic callback API, bridged to Asio coroutines:
// reads are awaitables that resume on the call's executor (or, when the reader asks for it,
// on the gRPC thread that completed them); writes join a queue that the
// completion of each write drains straight from gRPC's thread, so messages go out back to
// back and a writer waits only while the queue is full. Every body read is checked against
// the service's decoding limit and every body written against its encoding limit, with the
// statuses peers expect. One reader task at a time; writes, finish and cancel notifications
// may come from any thread. The call lives until gRPC reports it done and the last holder
// lets go.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpc/server/call_metadata.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"
#include "grpc/transport/message_limits.hpp"
#include "grpc/transport/read_resumption.hpp"

namespace tovrel::grpc_layer {

class ServerCall final : public ::grpc::ServerGenericBidiReactor,
                         public std::enable_shared_from_this<ServerCall> {
 public:
  // A received body, an error status (the call is already finished with it), or nothing
  // when the client has no more messages (half-close, cancel or end of the call).
  using ReadOutcome = std::optional<std::expected<wire::SharedBytes, ::grpc::Status>>;

  // The returned call owns itself until gRPC reports it done; hand `reactor()` to gRPC.
  static std::shared_ptr<ServerCall> create(::grpc::GenericCallbackServerContext* context,
                                            asio::any_io_executor executor, MessageLimits limits);
  // A call answered at once with `status` and no message.
  static ::grpc::ServerGenericBidiReactor* refuse(::grpc::Status status);

  ServerCall(::grpc::GenericCallbackServerContext* context, asio::any_io_executor executor,
             MessageLimits limits);
  ~ServerCall() override;

  const std::string& method() const noexcept { return method_; }
  const CallMetadata& metadata() const noexcept { return metadata_; }
  const asio::any_io_executor& executor() const noexcept { return executor_; }
  const MessageLimits& limits() const noexcept { return limits_; }

  // Reads the next message. A body over the decoding limit finishes the call with
  // OUT_OF_RANGE and comes back as that status. After the first read one more message is
  // always being received, so a read usually completes without waiting.
  asio::awaitable<ReadOutcome> read(ReadResumption resumption = ReadResumption::on_executor);
  // Messages queued beyond the one being sent before a writer has to wait.
  static constexpr std::size_t write_queue_capacity = 64;

  // Queues one message behind those written before it (from any task or thread); true once
  // it is queued, at once while the queue has room, else once gRPC has taken it. False when
  // the call can no longer send (cancelled, finished, or the body broke the encoding limit,
  // which finishes the call); a queued message is dropped when the client goes away.
  asio::awaitable<bool> write(::grpc::ByteBuffer body);
  // Sends the response headers now, so the client sees the stream open before any message.
  // Call it before the first write; after one it does nothing (the default headers went
  // out with that write).
  void send_initial_metadata(const CallMetadata& metadata);
  // Ends the call with `status` once the messages already queued have gone out. Later
  // finishes, reads and writes do nothing.
  void finish(::grpc::Status status);
  // The unary success path: headers, one message and OK in one step. An oversized body
  // finishes the call with the encoding-limit status instead.
  void reply_and_finish(const CallMetadata& metadata, ::grpc::ByteBuffer body);
  // Runs `callback` once when the client cancels or when gRPC is done with the call,
  // whichever comes first (at once if that already happened). Replaces an earlier one.
  void on_cancel(std::move_only_function<void()> callback);
  bool is_finished() const;

 private:
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // Whether to start the next read after handing out `delivered`; marks it in flight.
  bool start_prefetch_locked(const ReadOutcome& delivered);
  // Calls Finish unless a write is in flight, in which case OnWriteDone does.
  void finish_locked(std::unique_lock<std::mutex>& lock, ::grpc::Status status);

  struct QueuedWrite {
    ::grpc::ByteBuffer body;
    std::move_only_function<void(bool)> waiter;  // set when the writer waits for room
  };

  ::grpc::GenericCallbackServerContext* context_;
  asio::any_io_executor executor_;
  MessageLimits limits_;
  std::string method_;
  CallMetadata metadata_;
  std::shared_ptr<ServerCall> self_;  // released in OnDone

  mutable std::mutex mutex_;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  // Called with whether it runs inside OnReadDone (only there may it resume inline).
  std::move_only_function<void(ReadOutcome, bool)> read_waiter_;
  std::optional<ReadOutcome> prefetched_;  // a read that completed with nobody waiting
  std::deque<QueuedWrite> write_queue_;     // behind the write in flight
  std::move_only_function<void()> cancel_callback_;
  std::optional<::grpc::Status> deferred_finish_;
  bool write_in_flight_ = false;
  bool writes_started_ = false;
  bool writes_failed_ = false;  // a write failed or the client cancelled: queued ones are dropped
  bool read_in_flight_ = false;
  bool reads_ended_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace tovrel::grpc_layer
