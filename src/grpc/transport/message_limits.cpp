#include "grpc/transport/message_limits.hpp"

#include <grpc/grpc.h>

#include <fmt/format.h>

// gRPC keeps the flags of the last message a call received but offers no public accessor;
// this one is exported by the library (and used by its own tests). A frame with the
// compressed flag and no grpc-encoding reaches us with the bit set and the body unchanged.
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace tovrel::grpc_layer {

namespace {

// gRPC's internal marker for a frame whose flag byte was 1.
constexpr std::uint32_t compressed_frame_flag = 0x80000000u;

}  // namespace

std::optional<::grpc::Status> check_received_message(grpc_call* call, std::uint64_t length,
                                                     const MessageLimits& limits) {
  if (call != nullptr && (grpc_call_test_only_get_message_flags(call) & compressed_frame_flag) != 0) {
    return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                          "protocol error: received message with compressed-flag but no grpc-encoding "
                          "was specified");
  }
  return check_decoded_length(length, limits);
}

std::optional<::grpc::Status> check_decoded_length(std::uint64_t length, const MessageLimits& limits) {
  const std::uint64_t limit = limits.decoding_limit();
  if (length <= limit) return std::nullopt;
  return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE,
                        fmt::format("Error, decoded message length too large: found {} bytes, the "
                                    "limit is: {} bytes",
                                    length, limit));
}

std::optional<::grpc::Status> check_encoded_length(std::uint64_t length, const MessageLimits& limits) {
  if (limits.max_encoding && length > *limits.max_encoding) {
    return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE,
                          fmt::format("Error, encoded message length too large: found {} bytes, "
                                      "the limit is: {} bytes",
                                      length, *limits.max_encoding));
  }
  // The frame header holds the length in four bytes.
  if (length > 4294967295ull) {
    return ::grpc::Status(
        ::grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length));
  }
  return std::nullopt;
}

}  // namespace tovrel::grpc_layer
