#include "grpc/stream/client_stream_core.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "grpc/stream/client_completion_queue.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {
namespace {

enum class Op : std::size_t { start, read, write, writes_done, finish, count };

::grpc::Status stream_closed() { return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "stream closed"); }

}  // namespace

struct ClientStreamCore::State {
  State(std::shared_ptr<::grpc::Channel> channel, MessageLimits limits, ClientStreamHandlers handlers)
      : channel(std::move(channel)), limits(limits), handlers(std::move(handlers)) {
    // Filled once: gRPC hands a tag back to the driving thread, and nothing rewrites it.
    for (std::size_t index = 0; index < tags.size(); ++index) {
      OpTag& tag = tags[index];
      tag.complete = [](CompletionTag* done, bool ok) {
        auto* op_tag = static_cast<OpTag*>(done);
        op_tag->state->complete(op_tag->op, ok);
      };
      tag.state = this;
      tag.op = static_cast<Op>(index);
    }
  }

  struct OpTag : CompletionTag {
    State* state = nullptr;
    Op op = Op::count;
  };

  // Destroyed in reverse: the call before its context.
  std::shared_ptr<::grpc::Channel> channel;
  ::grpc::ClientContext context;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call;
  const MessageLimits limits;
  // The fields marked "driving thread only" are touched by one driving thread at a time; the
  // queue passes from one driver to the next under its own mutex.
  ClientStreamHandlers handlers;  // driving thread only once the call started
  std::array<OpTag, static_cast<std::size_t>(Op::count)> tags{};
  // The state keeps itself alive until gRPC has reported every operation of the call.
  std::shared_ptr<State> self;

  ::grpc::ByteBuffer read_buffer;  // driving thread only
  ::grpc::Status finish_status;    // driving thread only

  std::mutex mutex;
  std::deque<::grpc::ByteBuffer> queued;  // behind the write in flight
  std::optional<::grpc::Status> local_end;  // why this side cancelled the call
  std::size_t outstanding = 0;  // operations gRPC has not reported yet
  bool write_in_flight = false;
  bool writes_done_wanted = false;
  bool sending_closed = false;
  bool ended = false;
  bool received_any = false;  // driving thread only

  void* tag(Op op) { return &tags[static_cast<std::size_t>(op)]; }

  // Every operation is started under the mutex, so the state never lets go of itself between
  // the check that the call still runs and the start.
  void start_write_locked(::grpc::ByteBuffer body) {
    ++outstanding;
    write_in_flight = true;
    call->Write(body, tag(Op::write));
  }
  void start_writes_done_locked() {
    ++outstanding;
    call->WritesDone(tag(Op::writes_done));
  }
  void start_read_locked() {
    ++outstanding;
    call->Read(&read_buffer, tag(Op::read));
  }

  void cancel_with(::grpc::Status status) {
    {
      std::lock_guard lock(mutex);
      if (!local_end) local_end = std::move(status);
    }
    context.TryCancel();
  }

  // The reads ended: the call's status is all that is left to receive.
  void finish_locked() {
    sending_closed = true;
    queued.clear();
    ++outstanding;
    call->Finish(&finish_status, tag(Op::finish));
  }

  void complete(Op op, bool ok) {
    switch (op) {
      case Op::writes_done:
      case Op::count:
        break;
      case Op::read: {
        if (ok) {
          if (auto refused = check_received_message(context.c_call(), read_buffer.Length(), limits)) {
            cancel_with(std::move(*refused));
          } else {
            received_any = true;
            wire::SharedBytes body = take_received_message(read_buffer);
            if (auto refused = handlers.on_message(std::move(body))) {
              cancel_with(std::move(*refused));
            } else {
              std::lock_guard lock(mutex);
              start_read_locked();
              break;
            }
          }
        }
        std::lock_guard lock(mutex);
        finish_locked();
        break;
      }
      // gRPC sends the call's start and its writes through one operation set, so the start
      // counts as the first write in flight.
      case Op::start:
      case Op::write: {
        std::lock_guard lock(mutex);
        write_in_flight = false;
        if (!ok) {
          // The call is over for sending; the read side learns why it ended.
          sending_closed = true;
          queued.clear();
        } else if (!queued.empty()) {
          ::grpc::ByteBuffer next = std::move(queued.front());
          queued.pop_front();
          start_write_locked(std::move(next));
        } else if (writes_done_wanted && !ended) {
          writes_done_wanted = false;
          start_writes_done_locked();
        }
        break;
      }
      case Op::finish: {
        ::grpc::Status status;
        {
          std::lock_guard lock(mutex);
          ended = true;
          status = local_end.value_or(finish_status);
        }
        auto on_end = std::move(handlers.on_end);
        handlers.on_message = nullptr;
        if (on_end) on_end(std::move(status), received_any);
        break;
      }
    }
    std::shared_ptr<State> released;  // may be the last reference: dropped after the unlock
    std::lock_guard lock(mutex);
    --outstanding;
    if (ended && outstanding == 0) released = std::move(self);
  }
};

std::expected<std::shared_ptr<ClientStreamCore>, ::grpc::Status> ClientStreamCore::open(
    std::shared_ptr<::grpc::Channel> channel, std::string method, const CallMetadata& metadata, MessageLimits limits,
    ClientStreamHandlers handlers) {
  if (auto refused = refuse_invalid_metadata(metadata)) return std::unexpected(std::move(*refused));
  auto state = std::make_shared<State>(channel, limits, std::move(handlers));
  for (const auto& [key, value] : metadata.entries()) state->context.AddMetadata(key, value);
  ::grpc::GenericStub stub(channel);
  ::grpc::CompletionQueue* queue = nullptr;
  try {
    queue = &client_completion_queue();
  } catch (const std::system_error& error) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, std::string("spawn client completion thread: ") + error.what()));
  }
  state->call = stub.PrepareCall(&state->context, method, queue);
  {
    std::lock_guard lock(state->mutex);
    state->self = state;
    ++state->outstanding;
    state->write_in_flight = true;
    state->call->StartCall(state->tag(Op::start));
    state->start_read_locked();
  }
  return std::make_shared<ClientStreamCore>(std::move(state));
}

ClientStreamCore::~ClientStreamCore() { writes_done(); }

std::expected<void, ::grpc::Status> ClientStreamCore::write(::grpc::ByteBuffer body) {
  if (auto refused = check_encoded_length(body.Length(), state_->limits)) {
    state_->cancel_with(*refused);
    return std::unexpected(std::move(*refused));
  }
  std::lock_guard lock(state_->mutex);
  if (state_->sending_closed) return std::unexpected(stream_closed());
  if (state_->write_in_flight) {
    state_->queued.push_back(std::move(body));
  } else {
    state_->start_write_locked(std::move(body));
  }
  return {};
}

void ClientStreamCore::writes_done() {
  std::lock_guard lock(state_->mutex);
  if (state_->sending_closed) return;
  state_->sending_closed = true;
  if (state_->write_in_flight) {
    state_->writes_done_wanted = true;
  } else {
    state_->start_writes_done_locked();
  }
}

void ClientStreamCore::cancel() { state_->cancel_with(::grpc::Status::CANCELLED); }

}  // namespace tovrel::grpc_layer
