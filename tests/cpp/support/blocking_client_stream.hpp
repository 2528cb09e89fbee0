// A test's blocking handle on one client stream core (src/grpc/stream): writes go straight to
// the core, every received message waits in an inbox until the test reads it, and `read`
// blocks until a message or the call's end is there. The call starts without waiting for the
// server, as the clients' streams do, so a refusal is the first read's status. Dropping the
// handle cancels the call if it still runs. Any thread may use it; header-only.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::testing {

class BlockingClientStream {
 public:
  // A received body; the status that ended the call; nothing once the server ended it with OK.
  using ReadOutcome = std::optional<std::expected<wire::SharedBytes, ::grpc::Status>>;

  // Fails only where the core's open does (metadata gRPC cannot send).
  static std::expected<std::unique_ptr<BlockingClientStream>, ::grpc::Status> open(
      std::shared_ptr<::grpc::Channel> channel, std::string method, const grpc_layer::CallMetadata& metadata = {},
      grpc_layer::MessageLimits limits = grpc_layer::MessageLimits::service()) {
    auto inbox = std::make_shared<Inbox>();
    grpc_layer::ClientStreamHandlers handlers;
    handlers.on_message = [inbox](wire::SharedBytes body) -> std::optional<::grpc::Status> {
      {
        std::lock_guard lock(inbox->mutex);
        inbox->messages.push_back(std::move(body));
      }
      inbox->changed.notify_all();
      return std::nullopt;
    };
    handlers.on_end = [inbox](::grpc::Status status, bool) {
      {
        std::lock_guard lock(inbox->mutex);
        inbox->end = std::move(status);
      }
      inbox->changed.notify_all();
    };
    auto core = grpc_layer::ClientStreamCore::open(std::move(channel), std::move(method), metadata, limits,
                                                   std::move(handlers));
    if (!core) return std::unexpected(std::move(core.error()));
    return std::unique_ptr<BlockingClientStream>(new BlockingClientStream(std::move(*core), std::move(inbox)));
  }

  ~BlockingClientStream() { core_->cancel(); }
  BlockingClientStream(const BlockingClientStream&) = delete;
  BlockingClientStream& operator=(const BlockingClientStream&) = delete;

  std::expected<void, ::grpc::Status> write(::grpc::ByteBuffer body) { return core_->write(std::move(body)); }
  void writes_done() { core_->writes_done(); }
  void cancel() { core_->cancel(); }

  // The next message, or how the call ended; DEADLINE_EXCEEDED if neither came within
  // `patience` (a test that would otherwise hang fails instead).
  ReadOutcome read(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(inbox_->mutex);
    if (!inbox_->changed.wait_for(lock, patience, [&] { return !inbox_->messages.empty() || inbox_->end; })) {
      return std::unexpected(::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "nothing came within the test's patience"));
    }
    if (!inbox_->messages.empty()) {
      wire::SharedBytes body = std::move(inbox_->messages.front());
      inbox_->messages.pop_front();
      return body;
    }
    if (inbox_->end->ok()) return std::nullopt;
    return std::unexpected(*inbox_->end);
  }

 private:
  struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<wire::SharedBytes> messages;
    std::optional<::grpc::Status> end;  // set once, after the last message
  };

  BlockingClientStream(std::shared_ptr<grpc_layer::ClientStreamCore> core, std::shared_ptr<Inbox> inbox)
      : core_(std::move(core)), inbox_(std::move(inbox)) {}

  std::shared_ptr<grpc_layer::ClientStreamCore> core_;
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace tovrel::testing
