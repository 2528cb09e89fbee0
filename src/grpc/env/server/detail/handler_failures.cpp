/*
 * Builds the failures the request handling raises itself: one with a chosen recoverable flag, and
 * a non-recoverable Internal failure made from an exception an endpoint threw.
 */
#include "grpc/env/server/detail/handler_failures.hpp"

#include <utility>

namespace tovrel::grpc_layer {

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
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    detail = exception.what();
  } catch (...) {
  }
  // For example, operation "step" throwing runtime_error("boom") gives the message "step failed
  // inside the endpoint: boom".
  return env_failure(EnvErrorCode::Internal, std::string(operation) + " failed inside the endpoint: " + detail,
                     false);
}

}  // namespace tovrel::grpc_layer
