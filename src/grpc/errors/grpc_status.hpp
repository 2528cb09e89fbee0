// Conversions between our status codes and gRPC C++'s, for the code that talks to the
// library. Header-only so that the error types themselves stay free of gRPC.
#pragma once

#include <grpcpp/support/status.h>

#include "grpc/errors/grpc_error.hpp"
#include "grpc/errors/status_code.hpp"

namespace tovrel::grpc_layer {

// Both enumerations use the standard numbers 0 to 16.
inline StatusCode status_code_from_grpc(::grpc::StatusCode code) {
  return status_code_from_number(static_cast<int>(code));
}

inline ::grpc::StatusCode status_code_to_grpc(StatusCode code) {
  return static_cast<::grpc::StatusCode>(static_cast<int>(code));
}

inline GrpcError grpc_error_from_status(const ::grpc::Status& status) {
  return GrpcError::from_status(status_code_from_grpc(status.error_code()), status.error_message());
}

}  // namespace tovrel::grpc_layer
