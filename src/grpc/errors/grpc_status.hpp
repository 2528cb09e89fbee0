// Conversions between our status codes and gRPC C++'s, for the code that talks to the
// library. Header-only so that the error types themselves stay free of gRPC.
#pragma once

#include <string>
#include <string_view>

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

// A server without the service a client calls (a model server asked for the environment
// service, or the other way round) answers UNIMPLEMENTED with no message at all: say what that
// means, e.g. "the endpoint does not serve the model service (tovrel.model.v1.ModelService)".
inline ::grpc::Status name_missing_service(::grpc::Status status, std::string_view service, std::string_view full_name) {
  if (status.error_code() != ::grpc::StatusCode::UNIMPLEMENTED || !status.error_message().empty()) return status;
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        "the endpoint does not serve the " + std::string(service) + " (" + std::string(full_name) + ")");
}

}  // namespace tovrel::grpc_layer
