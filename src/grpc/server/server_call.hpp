// One server call on gRPC's completion-queue API, bridged to Asio coroutines. Every
// completion of the call runs on the thread driving the server's queue (`ServerQueue`: its
// polling thread or an idle guest, one at a time): a read completed there
// resumes a reader that asked for it (ReadResumption::on_grpc_thread) right on that thread,
// so decoding and routing a request cost no hand-off; writes join a queue that the completion
// of each write drains from the same thread, so messages go out back to back and a writer
// waits only while the queue is full. Every body read is checked against the service's
// decoding limit and every body written against its encoding limit, with the statuses peers
// expect. One reader task at a time; writes, finish and cancel notifications may come from
// any thread. The call keeps itself alive until gRPC has reported every operation started on
// it and that the call is done; handles may outlive that, and then do nothing.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpc/server/read_resumption.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {

// The calls of one server that gRPC still reports to (waiting for a call, or accepted and not
// yet done with): its completion queue may be shut down only once there are none.
class LiveCalls {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_.notify_all();
  }
  void wait_for_none() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t count_ = 0;
};

class ServerCall final : public std::enable_shared_from_this<ServerCall> {
 public:
  // A received body, an error status (the call is already finished with it), or nothing
  // when the client has no more messages (half-close, cancel or end of the call).
  using ReadOutcome = std::optional<std::expected<wire::SharedBytes, ::grpc::Status>>;

  // A call slot waiting for gRPC's next incoming call on `queue`; `on_accepted` runs on the
  // polling thread once one arrived (with false when the server is shutting down instead).
  // The slot keeps itself alive until then.
  static std::shared_ptr<ServerCall> request(::grpc::AsyncGenericService& service,
                                             ::grpc::ServerCompletionQueue* queue, asio::any_io_executor executor,
                                             std::shared_ptr<LiveCalls> live,
                                             std::move_only_function<void(std::shared_ptr<ServerCall>, bool)> on_accepted);

  explicit ServerCall(asio::any_io_executor executor);
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // Known once the call arrived; the limits are set by the router before the handler starts.
  void set_limits(MessageLimits limits) { limits_ = limits; }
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
  // Ends reading for good: a reader waiting now gets "no more messages" at once, and so does
  // every later read; messages received meanwhile are dropped. Writes and finish go on as
  // before, so a server that stops taking requests still answers those it took.
  void stop_reading();
  // Runs `callback` once when the client cancels or when gRPC is done with the call,
  // whichever comes first (at once if that already happened). Replaces an earlier one.
  void on_cancel(std::move_only_function<void()> callback);
  bool is_finished() const;

 private:
  enum class Op : std::size_t { accept, read, write, metadata, finish, done, count };
  struct OpTag : CompletionTag {
    ServerCall* call = nullptr;
    Op op = Op::count;
  };
  struct QueuedWrite {
    ::grpc::ByteBuffer body;
    std::move_only_function<void(bool)> waiter;  // set when the writer waits for room
  };

  void* tag(Op op);
  void take_call_details();
  void complete(Op op, bool ok);
  void read_done(bool ok);
  void write_done(bool ok);
  void call_done();
  // Whether to start the next read after handing out `delivered`; marks it in flight.
  bool start_prefetch_locked(const ReadOutcome& delivered);
  // Each start counts the operation as outstanding; call with the mutex held.
  void start_read_locked();
  void start_write_locked(::grpc::ByteBuffer body);
  // Starts Finish unless a write is in flight, in which case its completion does.
  void finish_locked(::grpc::Status status);
  void start_finish_locked(::grpc::Status status);

  ::grpc::GenericServerContext context_;
  ::grpc::GenericServerAsyncReaderWriter stream_{&context_};
  asio::any_io_executor executor_;
  MessageLimits limits_;
  std::string method_;
  CallMetadata metadata_;
  std::array<OpTag, static_cast<std::size_t>(Op::count)> tags_{};
  std::move_only_function<void(std::shared_ptr<ServerCall>, bool)> on_accepted_;
  std::shared_ptr<LiveCalls> live_;

  mutable std::mutex mutex_;
  std::shared_ptr<ServerCall> self_;  // until gRPC has reported everything
  std::size_t outstanding_ = 0;
  bool accepted_ = false;
  bool done_ = false;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  // Called with whether it runs inside the read's own completion (only there may it resume inline).
  std::move_only_function<void(ReadOutcome, bool)> read_waiter_;
  std::optional<ReadOutcome> prefetched_;  // a read that completed with nobody waiting
  std::deque<QueuedWrite> write_queue_;     // behind the write in flight
  std::move_only_function<void()> cancel_callback_;
  std::optional<::grpc::Status> deferred_finish_;
  bool write_in_flight_ = false;
  bool writes_started_ = false;  // headers went out (or are on their way)
  bool writes_failed_ = false;  // a write failed or the client cancelled: queued ones are dropped
  bool read_in_flight_ = false;
  bool reads_ended_ = false;
  bool reads_stopped_ = false;  // stop_reading: the reader is told the stream ended
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace tovrel::grpc_layer
