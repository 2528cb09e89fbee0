// Per-service message size limits and the statuses a peer sees when a message breaks one.
// gRPC's own limit is per server, so the server sets it well above every service's limit
// and these checks give each service its exact boundary and texts. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include <grpcpp/support/status.h>

struct grpc_call;

namespace tovrel::grpc_layer {

// Both services take messages up to 256 MiB each way.
inline constexpr std::uint64_t service_message_limit = 268435456;
// What a service that sets no decoding limit gets.
inline constexpr std::uint64_t default_decoding_limit = 4194304;

struct MessageLimits {
  std::optional<std::uint64_t> max_decoding;  // absent: default_decoding_limit
  std::optional<std::uint64_t> max_encoding;  // absent: no limit

  // Both directions at service_message_limit.
  static MessageLimits service() { return {service_message_limit, service_message_limit}; }
  // gRPC's defaults: 4 MiB received, no limit sent.
  static MessageLimits framework_default() { return {}; }

  std::uint64_t decoding_limit() const { return max_decoding.value_or(default_decoding_limit); }
};

// OUT_OF_RANGE when a received body of `length` bytes is over the decoding limit.
std::optional<::grpc::Status> check_decoded_length(std::uint64_t length, const MessageLimits& limits);

// The checks on a message that has just arrived on `call`, in their order: INTERNAL when its
// frame carried the compressed flag (no compression is ever negotiated, and gRPC would hand
// the body over as if it were plain), then the decoding limit. Call it on the thread that
// took the read's completion, before the call's next read starts.
std::optional<::grpc::Status> check_received_message(grpc_call* call, std::uint64_t length,
                                                     const MessageLimits& limits);

// OUT_OF_RANGE over the encoding limit; RESOURCE_EXHAUSTED past what one frame can carry.
std::optional<::grpc::Status> check_encoded_length(std::uint64_t length, const MessageLimits& limits);

}  // namespace tovrel::grpc_layer
