// One unary call through gRPC's generic stub on the process's client completion queue
// (client_completion_queue.hpp): the caller's thread starts the call, whichever thread drives
// the queue when it ends checks the response against the limits and posts the outcome to the awaiting coroutine's
// executor. Request metadata goes out as given (the caller attaches the token).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "grpc/transport/transport.hpp"
#include "grpc/wire/shared_bytes.hpp"

namespace tovrel::grpc_layer {

struct UnaryResponse {
  CallMetadata metadata;  // the server's response headers
  wire::SharedBytes message;
};

// Metadata gRPC cannot send fails with INVALID_ARGUMENT, and a request over the encoding limit
// with OUT_OF_RANGE, before anything is sent; a response over the decoding limit fails with
// OUT_OF_RANGE. With a deadline the call ends by itself (DEADLINE_EXCEEDED) once it passes.
asio::awaitable<std::expected<UnaryResponse, ::grpc::Status>> unary_call(
    std::shared_ptr<::grpc::Channel> channel, std::string method, CallMetadata metadata,
    ::grpc::ByteBuffer request, MessageLimits limits = MessageLimits::service(),
    std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

}  // namespace tovrel::grpc_layer
