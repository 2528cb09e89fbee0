// The standard gRPC status codes 0 to 16, kept here without gRPC headers so that every
// layer can name them; grpc_status.hpp converts to and from the library's own types.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrel::grpc_layer {

enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Ok", "Cancelled", ..., "Unauthenticated".
std::string_view status_code_name(StatusCode code);

// A number a peer sent; anything outside 0..16 is Unknown, as gRPC itself treats it.
StatusCode status_code_from_number(int number);

}  // namespace tovrel::grpc_layer
