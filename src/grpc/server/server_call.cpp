#include "grpc/server/server_call.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace tovrel::grpc_layer {
namespace {

// A reactor that only finishes; it owns itself until gRPC reports it done.
class RefusedCall final : public ::grpc::ServerGenericBidiReactor {
 public:
  static ::grpc::ServerGenericBidiReactor* start(::grpc::Status status) {
    auto call = std::make_shared<RefusedCall>();
    call->self_ = call;
    call->Finish(std::move(status));
    return call.get();
  }
  void OnDone() override { auto self = std::move(self_); }

 private:
  std::shared_ptr<RefusedCall> self_;
};

// Wraps an Asio completion handler so that completing it from a gRPC thread resumes the
// waiting coroutine on its own executor, never inline on gRPC's thread.
template <typename Handler, typename Result>
std::move_only_function<void(Result)> resume_on_executor(Handler handler,
                                                         const asio::any_io_executor& fallback) {
  auto executor = asio::get_associated_executor(handler, fallback);
  return [handler = std::move(handler), executor](Result result) mutable {
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  };
}

// The waiter of a read: inside OnReadDone it resumes the coroutine right there when
// `resumption` and the coroutine's executor allow it, otherwise it posts to that executor.
template <typename Handler>
std::move_only_function<void(ServerCall::ReadOutcome, bool)> read_waiter(Handler handler,
                                                                         const asio::any_io_executor& fallback,
                                                                         ReadResumption resumption) {
  auto executor = asio::get_associated_executor(handler, fallback);
  return read_continuation<ServerCall::ReadOutcome>(std::move(handler), std::move(executor), resumption);
}

}  // namespace

std::shared_ptr<ServerCall> ServerCall::create(::grpc::GenericCallbackServerContext* context,
                                               asio::any_io_executor executor, MessageLimits limits) {
  auto call = std::make_shared<ServerCall>(context, std::move(executor), limits);
  call->self_ = call;
  return call;
}

::grpc::ServerGenericBidiReactor* ServerCall::refuse(::grpc::Status status) {
  return RefusedCall::start(std::move(status));
}

ServerCall::ServerCall(::grpc::GenericCallbackServerContext* context, asio::any_io_executor executor,
                       MessageLimits limits)
    : context_(context), executor_(std::move(executor)), limits_(limits), method_(context->method()) {
  for (const auto& [key, value] : context->client_metadata()) {
    metadata_.add(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

ServerCall::~ServerCall() = default;

asio::awaitable<ServerCall::ReadOutcome> ServerCall::read(ReadResumption resumption) {
  bool start_next = false;
  std::optional<ReadOutcome> ready;
  {
    std::lock_guard lock(mutex_);
    if (prefetched_) {
      ready = std::move(prefetched_);
      prefetched_.reset();
      start_next = start_prefetch_locked(*ready);
    } else if ((reads_ended_ || finished_) && !read_in_flight_) {
      ready.emplace();
    }
  }
  if (start_next) StartRead(&read_buffer_);
  if (ready) co_return std::move(*ready);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ReadOutcome)>(
      [this, resumption](auto handler) {
        auto waiter = read_waiter(std::move(handler), executor_, resumption);
        std::optional<ReadOutcome> arrived;
        bool start = false;
        {
          std::lock_guard lock(mutex_);
          if (prefetched_) {
            // Landed between the check above and now.
            arrived = std::move(prefetched_);
            prefetched_.reset();
            start = start_prefetch_locked(*arrived);
          } else {
            read_waiter_ = std::move(waiter);
            if (!read_in_flight_) {
              read_in_flight_ = true;
              start = true;
            }
          }
        }
        if (start) StartRead(&read_buffer_);
        // Never resumed from inside its own initiation.
        if (arrived) waiter(std::move(*arrived), false);
      },
      asio::use_awaitable);
}

bool ServerCall::start_prefetch_locked(const ReadOutcome& delivered) {
  // One message is always on its way while the stream is open, so gRPC keeps granting the
  // peer flow-control window and the next read finds its message already here.
  if (!delivered || !delivered->has_value() || reads_ended_ || finished_ || read_in_flight_) return false;
  read_in_flight_ = true;
  return true;
}

void ServerCall::OnReadDone(bool ok) {
  std::unique_lock lock(mutex_);
  read_in_flight_ = false;
  auto waiter = std::move(read_waiter_);
  read_waiter_ = nullptr;
  ReadOutcome outcome;
  if (!ok) {
    reads_ended_ = true;
  } else if (auto refused = check_decoded_length(read_buffer_.Length(), limits_)) {
    read_buffer_.Clear();
    reads_ended_ = true;
    outcome = std::unexpected(*refused);
    finish_locked(lock, *refused);
    if (!lock.owns_lock()) lock.lock();
  } else {
    outcome = take_received_message(read_buffer_);
  }
  if (!waiter) {
    prefetched_ = std::move(outcome);
    return;
  }
  const bool start_next = start_prefetch_locked(outcome);
  lock.unlock();
  if (start_next) StartRead(&read_buffer_);
  // Last: an inline resumption may run the reader's code up to its next suspension here.
  waiter(std::move(outcome), true);
}

asio::awaitable<bool> ServerCall::write(::grpc::ByteBuffer body) {
  if (auto refused = check_encoded_length(body.Length(), limits_)) {
    finish(*refused);
    co_return false;
  }
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || writes_failed_) co_return false;
    if (!write_in_flight_) {
      write_in_flight_ = true;
      writes_started_ = true;
      write_buffer_ = std::move(body);
      start = true;
    } else if (write_queue_.size() < write_queue_capacity) {
      write_queue_.push_back(QueuedWrite{std::move(body), nullptr});
      co_return true;
    }
  }
  if (start) {
    StartWrite(&write_buffer_);
    co_return true;
  }
  // The client is that far behind: wait until gRPC takes this message.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &body](auto handler) {
        auto waiter = resume_on_executor<decltype(handler), bool>(std::move(handler), executor_);
        bool refused = false;
        bool start_now = false;
        {
          std::lock_guard lock(mutex_);
          if (finished_ || writes_failed_) {
            refused = true;
          } else if (!write_in_flight_) {
            // The queue drained between the check above and now.
            write_in_flight_ = true;
            write_buffer_ = std::move(body);
            start_now = true;
          } else {
            write_queue_.push_back(QueuedWrite{std::move(body), std::move(waiter)});
          }
        }
        if (refused) {
          waiter(false);
          return;
        }
        if (start_now) {
          StartWrite(&write_buffer_);
          waiter(true);
        }
      },
      asio::use_awaitable);
}

void ServerCall::OnWriteDone(bool ok) {
  std::unique_lock lock(mutex_);
  write_buffer_.Clear();
  if (!ok) writes_failed_ = true;
  if (!writes_failed_ && !write_queue_.empty()) {
    // The next message starts from here, on gRPC's thread, without an event-loop round trip.
    QueuedWrite next = std::move(write_queue_.front());
    write_queue_.pop_front();
    write_buffer_ = std::move(next.body);
    lock.unlock();
    StartWrite(&write_buffer_);
    if (next.waiter) next.waiter(true);
    return;
  }
  write_in_flight_ = false;
  auto dropped = std::exchange(write_queue_, {});
  std::optional<::grpc::Status> status = std::move(deferred_finish_);
  deferred_finish_.reset();
  lock.unlock();
  for (auto& entry : dropped) {
    if (entry.waiter) entry.waiter(false);
  }
  if (status) Finish(std::move(*status));
}

namespace {

::grpc::Status invalid_response_metadata(std::string_view key) {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                        "invalid response metadata entry '" + std::string(key) + "'");
}

}  // namespace

void ServerCall::send_initial_metadata(const CallMetadata& metadata) {
  if (auto key = metadata.first_invalid_key()) {
    finish(invalid_response_metadata(*key));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (finished_ || writes_started_) return;
    for (const auto& [key, value] : metadata.entries()) context_->AddInitialMetadata(key, value);
  }
  StartSendInitialMetadata();
}

void ServerCall::finish(::grpc::Status status) {
  std::unique_lock lock(mutex_);
  finish_locked(lock, std::move(status));
}

void ServerCall::finish_locked(std::unique_lock<std::mutex>& lock, ::grpc::Status status) {
  if (finished_) return;
  finished_ = true;
  if (write_in_flight_) {
    deferred_finish_ = std::move(status);
    return;
  }
  lock.unlock();
  Finish(std::move(status));
}

void ServerCall::reply_and_finish(const CallMetadata& metadata, ::grpc::ByteBuffer body) {
  if (auto key = metadata.first_invalid_key()) {
    finish(invalid_response_metadata(*key));
    return;
  }
  if (auto refused = check_encoded_length(body.Length(), limits_)) {
    finish(*refused);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    for (const auto& [key, value] : metadata.entries()) context_->AddInitialMetadata(key, value);
    write_buffer_ = std::move(body);
  }
  StartWriteAndFinish(&write_buffer_, ::grpc::WriteOptions(), ::grpc::Status::OK);
}

void ServerCall::on_cancel(std::move_only_function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancel_callback_ = std::move(callback);
      return;
    }
  }
  callback();
}

bool ServerCall::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void ServerCall::OnCancel() {
  std::unique_lock lock(mutex_);
  cancelled_ = true;
  writes_failed_ = true;  // nobody reads the queued messages any more
  auto callback = std::move(cancel_callback_);
  cancel_callback_ = nullptr;
  // The client is gone; finishing now lets gRPC retire the call even while the
  // implementation is still working on it.
  finish_locked(lock, ::grpc::Status::CANCELLED);
  if (lock.owns_lock()) lock.unlock();
  if (callback) callback();
}

void ServerCall::OnDone() {
  std::move_only_function<void()> callback;
  std::deque<QueuedWrite> dropped;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    writes_failed_ = true;
    callback = std::move(cancel_callback_);
    cancel_callback_ = nullptr;
    dropped = std::exchange(write_queue_, {});
  }
  for (auto& entry : dropped) {
    if (entry.waiter) entry.waiter(false);
  }
  if (callback) callback();
  // Last: this may destroy the call.
  auto self = std::move(self_);
}

}  // namespace tovrel::grpc_layer
