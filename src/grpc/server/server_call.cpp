#include "grpc/server/server_call.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace tovrel::grpc_layer {
namespace {

// Wraps an Asio completion handler so that completing it from the polling thread resumes the
// waiting coroutine on its own executor, never inline there.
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

std::shared_ptr<ServerCall> ServerCall::request(
    ::grpc::AsyncGenericService& service, ::grpc::ServerCompletionQueue* queue, asio::any_io_executor executor,
    std::shared_ptr<LiveCalls> live, std::move_only_function<void(std::shared_ptr<ServerCall>, bool)> on_accepted) {
  auto call = std::make_shared<ServerCall>(std::move(executor));
  call->on_accepted_ = std::move(on_accepted);
  live->add();
  call->live_ = std::move(live);
  std::lock_guard lock(call->mutex_);
  call->self_ = call;
  ++call->outstanding_;
  // Before the call can arrive: gRPC reports it done (finished or cancelled) on this tag, and
  // only for a call that did arrive.
  call->context_.AsyncNotifyWhenDone(call->tag(Op::done));
  service.RequestCall(&call->context_, &call->stream_, queue, queue, call->tag(Op::accept));
  return call;
}

ServerCall::ServerCall(asio::any_io_executor executor) : executor_(std::move(executor)) {
  // Filled once: gRPC hands a tag back on the polling thread, and nothing rewrites it meanwhile.
  for (std::size_t index = 0; index < tags_.size(); ++index) {
    OpTag& tag = tags_[index];
    tag.complete = [](CompletionTag* done, bool ok) {
      auto* op_tag = static_cast<OpTag*>(done);
      op_tag->call->complete(op_tag->op, ok);
    };
    tag.call = this;
    tag.op = static_cast<Op>(index);
  }
}

ServerCall::~ServerCall() = default;

void ServerCall::take_call_details() {
  method_ = context_.method();
  for (const auto& [key, value] : context_.client_metadata()) {
    metadata_.add(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

void* ServerCall::tag(Op op) { return &tags_[static_cast<std::size_t>(op)]; }

void ServerCall::complete(Op op, bool ok) {
  // Held for the whole completion: the last reference may be given up below.
  std::shared_ptr<ServerCall> keep = shared_from_this();
  switch (op) {
    case Op::accept: {
      if (ok) take_call_details();
      {
        std::lock_guard lock(mutex_);
        accepted_ = ok;
        if (ok) ++outstanding_;  // the done tag now counts
      }
      auto on_accepted = std::move(on_accepted_);
      on_accepted_ = nullptr;
      if (on_accepted) on_accepted(keep, ok);
      break;
    }
    case Op::read:
      read_done(ok);
      break;
    case Op::write:
      write_done(ok);
      break;
    case Op::done:
      call_done();
      break;
    case Op::metadata:
    case Op::finish:
    case Op::count:
      break;
  }
  std::shared_ptr<ServerCall> released;
  {
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (outstanding_ == 0) released = std::move(self_);
  }
  // gRPC reports nothing more on this call: it no longer holds the queue open.
  if (released) live_->remove();
}

void ServerCall::start_read_locked() {
  ++outstanding_;
  stream_.Read(&read_buffer_, tag(Op::read));
}

void ServerCall::start_write_locked(::grpc::ByteBuffer body) {
  ++outstanding_;
  write_in_flight_ = true;
  writes_started_ = true;
  write_buffer_ = std::move(body);
  stream_.Write(write_buffer_, tag(Op::write));
}

asio::awaitable<ServerCall::ReadOutcome> ServerCall::read(ReadResumption resumption) {
  std::optional<ReadOutcome> ready;
  {
    std::lock_guard lock(mutex_);
    if (reads_stopped_) {
      ready.emplace();
    } else if (prefetched_) {
      ready = std::move(prefetched_);
      prefetched_.reset();
      if (start_prefetch_locked(*ready)) start_read_locked();
    } else if ((reads_ended_ || finished_ || done_ || !accepted_) && !read_in_flight_) {
      ready.emplace();
    }
  }
  if (ready) co_return std::move(*ready);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(ReadOutcome)>(
      [this, resumption](auto handler) {
        auto waiter = read_waiter(std::move(handler), executor_, resumption);
        std::optional<ReadOutcome> arrived;
        {
          std::lock_guard lock(mutex_);
          if (reads_stopped_) {
            arrived.emplace();
          } else if (prefetched_) {
            // Landed between the check above and now.
            arrived = std::move(prefetched_);
            prefetched_.reset();
            if (start_prefetch_locked(*arrived)) start_read_locked();
          } else if ((reads_ended_ || finished_ || done_) && !read_in_flight_) {
            arrived.emplace();
          } else {
            read_waiter_ = std::move(waiter);
            if (!read_in_flight_) {
              read_in_flight_ = true;
              start_read_locked();
            }
          }
        }
        // Never resumed from inside its own initiation.
        if (arrived) waiter(std::move(*arrived), false);
      },
      asio::use_awaitable);
}

bool ServerCall::start_prefetch_locked(const ReadOutcome& delivered) {
  // One message is always on its way while the stream is open, so gRPC keeps granting the
  // peer flow-control window and the next read finds its message already here.
  if (!delivered || !delivered->has_value() || reads_ended_ || reads_stopped_ || finished_ || done_ || read_in_flight_) return false;
  read_in_flight_ = true;
  return true;
}

void ServerCall::read_done(bool ok) {
  std::unique_lock lock(mutex_);
  read_in_flight_ = false;
  auto waiter = std::move(read_waiter_);
  read_waiter_ = nullptr;
  ReadOutcome outcome;
  if (!ok) {
    reads_ended_ = true;
  } else if (auto refused = check_received_message(context_.c_call(), read_buffer_.Length(), limits_)) {
    discard_received_message(read_buffer_);
    reads_ended_ = true;
    outcome = std::unexpected(*refused);
    finish_locked(*refused);
  } else {
    outcome = take_received_message(read_buffer_);
  }
  if (reads_stopped_) {
    // Nobody reads any more; a waiter, if one raced stop_reading, still gets the end.
    lock.unlock();
    if (waiter) waiter(ReadOutcome{}, true);
    return;
  }
  if (!waiter) {
    prefetched_ = std::move(outcome);
    return;
  }
  if (start_prefetch_locked(outcome)) start_read_locked();
  lock.unlock();
  // Last: an inline resumption may run the reader's code up to its next suspension here.
  waiter(std::move(outcome), true);
}

asio::awaitable<bool> ServerCall::write(::grpc::ByteBuffer body) {
  if (auto refused = check_encoded_length(body.Length(), limits_)) {
    finish(*refused);
    co_return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (finished_ || writes_failed_ || done_ || !accepted_) co_return false;
    if (!write_in_flight_) {
      start_write_locked(std::move(body));
      co_return true;
    }
    if (write_queue_.size() < write_queue_capacity) {
      write_queue_.push_back(QueuedWrite{std::move(body), nullptr});
      co_return true;
    }
  }
  // The client is that far behind: wait until gRPC takes this message.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &body](auto handler) {
        auto waiter = resume_on_executor<decltype(handler), bool>(std::move(handler), executor_);
        bool refused = false;
        bool started = false;
        {
          std::lock_guard lock(mutex_);
          if (finished_ || writes_failed_ || done_) {
            refused = true;
          } else if (!write_in_flight_) {
            // The queue drained between the check above and now.
            start_write_locked(std::move(body));
            started = true;
          } else {
            write_queue_.push_back(QueuedWrite{std::move(body), std::move(waiter)});
          }
        }
        if (refused) {
          waiter(false);
        } else if (started) {
          waiter(true);
        }
      },
      asio::use_awaitable);
}

void ServerCall::write_done(bool ok) {
  std::unique_lock lock(mutex_);
  write_in_flight_ = false;
  write_buffer_.Clear();
  if (!ok) writes_failed_ = true;
  if (!writes_failed_ && !done_ && !write_queue_.empty()) {
    // The next message starts from here, on the polling thread, without an event-loop round trip.
    QueuedWrite next = std::move(write_queue_.front());
    write_queue_.pop_front();
    start_write_locked(std::move(next.body));
    lock.unlock();
    if (next.waiter) next.waiter(true);
    return;
  }
  auto dropped = std::exchange(write_queue_, {});
  std::optional<::grpc::Status> status = std::move(deferred_finish_);
  deferred_finish_.reset();
  if (status && !done_) start_finish_locked(std::move(*status));
  lock.unlock();
  for (auto& entry : dropped) {
    if (entry.waiter) entry.waiter(false);
  }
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
  std::lock_guard lock(mutex_);
  if (finished_ || writes_started_ || done_ || !accepted_) return;
  for (const auto& [key, value] : metadata.entries()) context_.AddInitialMetadata(key, value);
  writes_started_ = true;
  ++outstanding_;
  stream_.SendInitialMetadata(tag(Op::metadata));
}

void ServerCall::finish(::grpc::Status status) {
  std::lock_guard lock(mutex_);
  finish_locked(std::move(status));
}

void ServerCall::finish_locked(::grpc::Status status) {
  if (finished_) return;
  finished_ = true;
  if (done_ || !accepted_) return;  // nothing left to tell the client
  if (write_in_flight_) {
    deferred_finish_ = std::move(status);
    return;
  }
  start_finish_locked(std::move(status));
}

void ServerCall::start_finish_locked(::grpc::Status status) {
  ++outstanding_;
  stream_.Finish(status, tag(Op::finish));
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
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (done_ || !accepted_) return;
  if (!writes_started_) {
    for (const auto& [key, value] : metadata.entries()) context_.AddInitialMetadata(key, value);
  }
  writes_started_ = true;
  write_buffer_ = std::move(body);
  ++outstanding_;
  stream_.WriteAndFinish(write_buffer_, ::grpc::WriteOptions(), ::grpc::Status::OK, tag(Op::finish));
}

void ServerCall::stop_reading() {
  std::move_only_function<void(ReadOutcome, bool)> waiter;
  {
    std::lock_guard lock(mutex_);
    if (reads_stopped_) return;
    reads_stopped_ = true;
    prefetched_.reset();
    waiter = std::move(read_waiter_);
    read_waiter_ = nullptr;
  }
  // The read gRPC still has in flight completes later and finds nobody waiting.
  if (waiter) waiter(ReadOutcome{}, false);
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

void ServerCall::call_done() {
  std::move_only_function<void()> callback;
  std::deque<QueuedWrite> dropped;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    cancelled_ = true;
    finished_ = true;
    writes_failed_ = true;  // nobody reads the queued messages any more
    deferred_finish_.reset();
    callback = std::move(cancel_callback_);
    cancel_callback_ = nullptr;
    dropped = std::exchange(write_queue_, {});
  }
  for (auto& entry : dropped) {
    if (entry.waiter) entry.waiter(false);
  }
  if (callback) callback();
}

}  // namespace tovrel::grpc_layer
