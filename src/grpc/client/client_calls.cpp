#include "grpc/client/client_calls.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "grpc/client/grpc_thread_release.hpp"
#include "grpc/stream/client_completion_queue.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"

namespace tovrel::grpc_layer {
namespace {

// Completing from a gRPC thread resumes the waiting coroutine on its own executor.
template <typename Result, typename Handler>
std::move_only_function<void(Result)> resume_on_executor(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  return [handler = std::move(handler), executor](Result result) mutable {
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  };
}

CallMetadata copy_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& entries) {
  CallMetadata metadata;
  for (const auto& [key, value] : entries) {
    metadata.add(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

::grpc::Status stream_closed() { return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stream closed"); }

// A unary call completes on the client completion thread; its state owns itself until then.
struct UnaryCall : CompletionTag {
  ::grpc::ClientContext context;
  ::grpc::ByteBuffer response;
  ::grpc::Status status;
  MessageLimits limits;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
  std::move_only_function<void(std::expected<UnaryResponse, ::grpc::Status>)> waiter;

  static void finished(CompletionTag* tag, bool) {
    std::unique_ptr<UnaryCall> call(static_cast<UnaryCall*>(tag));
    std::expected<UnaryResponse, ::grpc::Status> outcome = std::unexpected(call->status);
    if (call->status.ok()) {
      if (auto refused = check_decoded_length(call->response.Length(), call->limits)) {
        outcome = std::unexpected(*refused);
      } else {
        outcome = UnaryResponse{copy_metadata(call->context.GetServerInitialMetadata()),
                                take_received_message(call->response)};
      }
    }
    auto waiter = std::move(call->waiter);
    waiter(std::move(outcome));
  }
};

}  // namespace

asio::awaitable<std::expected<UnaryResponse, ::grpc::Status>> unary_call(
    std::shared_ptr<::grpc::Channel> channel, std::string method, CallMetadata metadata,
    ::grpc::ByteBuffer request, MessageLimits limits, std::optional<std::chrono::system_clock::time_point> deadline) {
  if (auto refused = refuse_invalid_metadata(metadata)) co_return std::unexpected(*refused);
  if (auto refused = check_encoded_length(request.Length(), limits)) co_return std::unexpected(*refused);
  using Outcome = std::expected<UnaryResponse, ::grpc::Status>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        auto call = std::make_unique<UnaryCall>();
        call->complete = &UnaryCall::finished;
        call->limits = limits;
        call->waiter = resume_on_executor<Outcome>(std::move(handler));
        for (const auto& [key, value] : metadata.entries()) call->context.AddMetadata(key, value);
        if (deadline) call->context.set_deadline(*deadline);
        ::grpc::GenericStub stub(channel);
        call->reader = stub.PrepareUnaryCall(&call->context, method, request, &client_completion_queue());
        call->reader->StartCall();
        auto* raw = call.release();  // owned by the queue's thread from here
        raw->reader->Finish(&raw->response, &raw->status, raw);
      },
      asio::use_awaitable);
}

// The gRPC side of one stream. Operations started from coroutines (outside gRPC's own
// reactions) need a hold on the call; it is released once reads have ended or the last
// handle is gone, after which gRPC may finish the call and nothing more is started.
class ClientStreamReactor final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  using ReadOutcome = ClientStream::ReadOutcome;
  using OpenOutcome = std::optional<::grpc::Status>;  // nothing: admitted

  explicit ClientStreamReactor(MessageLimits limits) : limits_(limits) {}

  ::grpc::ClientContext context;
  std::shared_ptr<ClientStreamReactor> self;  // until OnDone
  CallMetadata response_metadata;
  const MessageLimits& limits() const { return limits_; }

  void start(std::move_only_function<void(OpenOutcome)> waiter, ClientStream::Opening opening) {
    const bool at_start = opening == ClientStream::Opening::at_start;
    if (!at_start) open_waiter_ = std::move(waiter);
    AddHold();
    StartCall();
    if (at_start) waiter(std::nullopt);
  }

  void read(std::move_only_function<void(ReadOutcome, bool)> waiter) {
    std::unique_lock lock(mutex_);
    if (prefetched_) {
      auto outcome = std::move(*prefetched_);
      prefetched_.reset();
      const bool start_next = start_prefetch_locked(outcome);
      lock.unlock();
      // Before the waiter: once it runs, the reader may end and drop the last handle, after
      // which nothing here may touch this reactor. (The reader's own handle keeps it alive
      // until then; a read started under the hold keeps it until OnDone.)
      if (start_next) start_read();
      waiter(std::move(outcome), false);
      return;
    }
    if (reads_ended_ || hold_release_wanted_) {
      if (done_ && !read_in_flight_) {
        auto outcome = end_outcome_locked();
        lock.unlock();
        waiter(std::move(outcome), false);
      } else {
        read_waiter_ = std::move(waiter);  // answered by OnReadDone or OnDone
      }
      return;
    }
    read_waiter_ = std::move(waiter);
    if (read_in_flight_) return;
    read_in_flight_ = true;
    lock.unlock();
    start_read();
  }

  using WriteWaiter = std::move_only_function<void(std::expected<void, ::grpc::Status>)>;

  void write(::grpc::ByteBuffer body, WriteWaiter waiter) {
    std::unique_lock lock(mutex_);
    if (hold_release_wanted_ || done_ || writes_failed_ || writes_done_) {
      auto status = final_status_ ? *final_status_ : stream_closed();
      lock.unlock();
      waiter(std::unexpected(status));
      return;
    }
    if (write_in_flight_) {
      if (write_queue_.size() < ClientStream::write_queue_capacity) {
        write_queue_.push_back(QueuedWrite{std::move(body), nullptr});
        lock.unlock();
        waiter({});
      } else {
        // The server is that far behind: answered once OnWriteDone starts this message.
        write_queue_.push_back(QueuedWrite{std::move(body), std::move(waiter)});
      }
      return;
    }
    write_in_flight_ = true;
    write_buffer_ = std::move(body);
    ++ops_starting_;
    lock.unlock();
    StartWrite(&write_buffer_);
    lock.lock();
    op_started_locked(lock);
    if (lock.owns_lock()) lock.unlock();
    waiter({});
  }

  void writes_done() {
    std::unique_lock lock(mutex_);
    if (hold_release_wanted_ || done_ || writes_done_) return;
    writes_done_ = true;
    if (write_in_flight_) {
      writes_done_deferred_ = true;  // issued by OnWriteDone once the queue is out
      return;
    }
    ++ops_starting_;
    lock.unlock();
    StartWritesDone();
    lock.lock();
    op_started_locked(lock);
  }

  void fail_locally(::grpc::Status status) {
    {
      std::lock_guard lock(mutex_);
      if (!local_failure_) local_failure_ = std::move(status);
    }
    context.TryCancel();
  }

  // The last handle is gone: cancel what still runs and let gRPC finish.
  void abandon() {
    context.TryCancel();
    std::unique_lock lock(mutex_);
    release_hold_locked(lock);
  }

 private:
  void OnReadInitialMetadataDone(bool ok) override {
    std::unique_lock lock(mutex_);
    if (ok) {
      response_metadata = copy_metadata(context.GetServerInitialMetadata());
      auto waiter = std::move(open_waiter_);
      open_waiter_ = nullptr;
      lock.unlock();
      if (waiter) waiter(std::nullopt);
      return;
    }
    // Refused without headers: the status comes with OnDone, which needs the hold back.
    release_hold_locked(lock);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mutex_);
    read_in_flight_ = false;
    auto waiter = std::move(read_waiter_);
    read_waiter_ = nullptr;
    if (!ok) {
      reads_ended_ = true;
      read_waiter_ = std::move(waiter);  // answered by OnDone with the final status
      release_hold_locked(lock);
      return;
    }
    ReadOutcome outcome;
    if (auto refused = check_decoded_length(read_buffer_.Length(), limits_)) {
      read_buffer_.Clear();
      reads_ended_ = true;
      if (!local_failure_) local_failure_ = *refused;
      outcome = std::unexpected(*refused);
      release_hold_locked(lock);
      if (!lock.owns_lock()) lock.lock();
      context.TryCancel();
    } else {
      outcome = take_received_message(read_buffer_);
    }
    if (!waiter) {
      prefetched_ = std::move(outcome);
      return;
    }
    const bool start_next = start_prefetch_locked(outcome);
    lock.unlock();
    // Started from within a reaction, so it needs no hold of its own.
    if (start_next) StartRead(&read_buffer_);
    waiter(std::move(outcome), true);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mutex_);
    write_buffer_.Clear();
    if (!ok) writes_failed_ = true;
    // Once the call is ending (cancelled, abandoned, reads over) queued messages are dropped.
    if (!writes_failed_ && !hold_release_wanted_ && !write_queue_.empty()) {
      auto next = std::move(write_queue_.front());
      write_queue_.pop_front();
      write_buffer_ = std::move(next.body);
      lock.unlock();
      StartWrite(&write_buffer_);  // from a reaction: needs no hold
      if (next.waiter) next.waiter({});
      return;
    }
    write_in_flight_ = false;
    auto dropped = std::exchange(write_queue_, {});
    const bool issue_writes_done = writes_done_deferred_ && !writes_failed_ && !hold_release_wanted_;
    writes_done_deferred_ = false;
    lock.unlock();
    for (auto& entry : dropped) {
      if (entry.waiter) entry.waiter(std::unexpected(stream_closed()));
    }
    if (issue_writes_done) StartWritesDone();
  }

  void OnDone(const ::grpc::Status& status) override {
    std::unique_lock lock(mutex_);
    done_ = true;
    final_status_ = status;
    auto open_waiter = std::move(open_waiter_);
    open_waiter_ = nullptr;
    auto read_waiter = std::move(read_waiter_);
    read_waiter_ = nullptr;
    auto outcome = end_outcome_locked();
    auto keep_alive = std::move(self);
    lock.unlock();
    if (open_waiter) {
      open_waiter(status.ok() ? ::grpc::Status(::grpc::StatusCode::UNAVAILABLE,
                                               "stream ended before the server admitted it")
                              : status);
    }
    if (read_waiter) read_waiter(std::move(outcome), false);
    // The context holds the channel, maybe its last reference: this reaction runs on a gRPC
    // thread, which must not release it.
    release_off_grpc_threads(std::move(keep_alive));
  }

  // Starts a read from outside gRPC's reactions, under the hold.
  void start_read() {
    std::unique_lock lock(mutex_);
    if (hold_released_) {
      read_in_flight_ = false;
      return;
    }
    ++ops_starting_;
    lock.unlock();
    StartRead(&read_buffer_);
    lock.lock();
    op_started_locked(lock);
  }

  // One message is always on its way while the stream is open, so gRPC keeps granting the
  // server flow-control window and the next read finds its message already here.
  bool start_prefetch_locked(const ReadOutcome& delivered) {
    if (!delivered || !delivered->has_value() || reads_ended_ || hold_release_wanted_ || read_in_flight_) return false;
    read_in_flight_ = true;
    return true;
  }

  ReadOutcome end_outcome_locked() const {
    if (local_failure_) return std::unexpected(*local_failure_);
    if (final_status_ && !final_status_->ok()) return std::unexpected(*final_status_);
    return std::nullopt;
  }

  void op_started_locked(std::unique_lock<std::mutex>& lock) {
    --ops_starting_;
    if (hold_release_wanted_) release_hold_locked(lock);
  }

  void release_hold_locked(std::unique_lock<std::mutex>& lock) {
    hold_release_wanted_ = true;
    if (hold_released_ || ops_starting_ > 0) return;
    hold_released_ = true;
    lock.unlock();
    RemoveHold();
  }

  MessageLimits limits_;
  std::mutex mutex_;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  std::move_only_function<void(OpenOutcome)> open_waiter_;
  std::move_only_function<void(ReadOutcome, bool)> read_waiter_;
  std::optional<ReadOutcome> prefetched_;  // a read that completed with nobody waiting
  struct QueuedWrite {
    ::grpc::ByteBuffer body;
    WriteWaiter waiter;  // set when the writer waits for room
  };
  std::deque<QueuedWrite> write_queue_;  // behind the write in flight
  bool write_in_flight_ = false;
  bool writes_failed_ = false;        // a write failed: later ones are refused, queued ones dropped
  bool writes_done_deferred_ = false;  // issued by OnWriteDone once the queue is out
  std::optional<::grpc::Status> final_status_;
  std::optional<::grpc::Status> local_failure_;
  int ops_starting_ = 0;
  bool read_in_flight_ = false;
  bool reads_ended_ = false;
  bool writes_done_ = false;
  bool hold_release_wanted_ = false;
  bool hold_released_ = false;
  bool done_ = false;
};

asio::awaitable<std::expected<std::shared_ptr<ClientStream>, ::grpc::Status>> ClientStream::open(
    std::shared_ptr<::grpc::Channel> channel, std::string method, CallMetadata metadata, MessageLimits limits,
    Opening opening) {
  if (auto refused = refuse_invalid_metadata(metadata)) co_return std::unexpected(*refused);
  auto reactor = std::make_shared<ClientStreamReactor>(limits);
  reactor->self = reactor;
  for (const auto& [key, value] : metadata.entries()) reactor->context.AddMetadata(key, value);
  ::grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&reactor->context, method, ::grpc::StubOptions(), reactor.get());
  auto refused = co_await asio::async_initiate<decltype(asio::use_awaitable), void(ClientStreamReactor::OpenOutcome)>(
      [&reactor, opening](auto handler) {
        reactor->start(resume_on_executor<ClientStreamReactor::OpenOutcome>(std::move(handler)), opening);
      },
      asio::use_awaitable);
  if (refused) co_return std::unexpected(*refused);
  co_return std::make_shared<ClientStream>(std::move(reactor));
}

ClientStream::ClientStream(std::shared_ptr<ClientStreamReactor> reactor) : reactor_(std::move(reactor)) {}

ClientStream::~ClientStream() {
  if (reactor_) reactor_->abandon();
}

const CallMetadata& ClientStream::response_metadata() const { return reactor_->response_metadata; }

asio::awaitable<ClientStream::ReadOutcome> ClientStream::read(ReadResumption resumption) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ReadOutcome)>(
      [reactor = reactor_, resumption](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // The reactor says whether it calls from inside OnReadDone: only there may it resume inline.
        reactor->read(read_continuation<ReadOutcome>(std::move(handler), std::move(executor), resumption));
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<void, ::grpc::Status>> ClientStream::write(::grpc::ByteBuffer body) {
  using Outcome = std::expected<void, ::grpc::Status>;
  if (auto refused = check_encoded_length(body.Length(), reactor_->limits())) {
    reactor_->fail_locally(*refused);
    co_return std::unexpected(*refused);
  }
  // Only trivially destructible captures: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice. The caller's handle keeps this object alive meanwhile.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [this, &body](auto handler) {
        reactor_->write(std::move(body), resume_on_executor<Outcome>(std::move(handler)));
      },
      asio::use_awaitable);
}

void ClientStream::writes_done() { reactor_->writes_done(); }

void ClientStream::cancel() { reactor_->context.TryCancel(); }

}  // namespace tovrel::grpc_layer
