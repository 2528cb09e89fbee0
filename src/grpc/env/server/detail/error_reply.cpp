/*
 * Builds the EnvError reply arm from an EnvFailure, and makes failures with an explicit
 * recoverable flag. It also turns an exception thrown by an endpoint operation into a
 * non-recoverable Internal failure whose message names the operation.
 */
#include "grpc/env/server/detail/error_reply.hpp"

#include <utility>

namespace tovrel::grpc_layer {

pb::env_v1::EnvError env_error_from_failure(const EnvFailure& failure) {
  pb::env_v1::EnvError error;
  error.code = static_cast<pb::env_v1::EnvErrorCode>(env_error_code_wire_value(failure.code));
  error.message = failure.message;
  error.is_recoverable = failure.is_recoverable;
  error.debug_info = failure.debug_info.value_or(std::string());
  return error;
}

EnvFailure env_failure(EnvErrorCode code, std::string message, bool is_recoverable) {
  EnvFailure failure;
  failure.code = code;
  failure.message = std::move(message);
  failure.is_recoverable = is_recoverable;
  return failure;
}

EnvFailure failure_from_exception(std::string_view operation, const std::exception_ptr& error) {
  std::string detail = "unknown exception";
  try {
    // Rethrowing is the only way to reach the object inside an exception_ptr. A std::exception
    // contributes its what() text, and anything else leaves "unknown exception".
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    detail = exception.what();
  } catch (...) {
  }
  return env_failure(EnvErrorCode::Internal, std::string(operation) + " failed inside the endpoint: " + detail,
                     false);
}

}  // namespace tovrel::grpc_layer
