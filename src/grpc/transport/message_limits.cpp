#include "grpc/transport/message_limits.hpp"

#include <fmt/format.h>

namespace tovrel::grpc_layer {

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
