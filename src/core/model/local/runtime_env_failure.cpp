/*
 * Formats the environment-failure error for users and for debugging. It also decides from a client
 * error whether a run may continue after it, and builds the failure from a label, a step and a
 * cause.
 */
#include "core/model/local/runtime_env_failure.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/unicode.hpp"

namespace tovrel::core {

using grpc_layer::GrpcError;
using grpc_layer::TransportError;

std::string RuntimeEnvFailure::to_string() const {
  return fmt::format(
      "environment {} failed at runtime step {}: {}. If the source is 'transport error: connection closed', the "
      "environment server exited, crashed, or received SIGTERM before replying; inspect the environment container "
      "logs immediately before the runtime error timestamp",
      label, runtime_step, message);
}

std::string RuntimeEnvFailure::to_debug_string() const {
  // Doubled braces are literal braces in fmt. The label and message are quoted, and the cause
  // renders its own debug form.
  return fmt::format("Environment {{ operation: {}, runtime_step: {}, source: {}, error: {}, is_recoverable: {} }}",
                     unicode::quoted(label), runtime_step, unicode::quoted(message), source.to_debug_string(),
                     is_recoverable);
}

bool is_recoverable_env_failure(const GrpcError& error) {
  switch (error.kind()) {
    case GrpcError::Kind::Environment: return error.environment()->is_recoverable;
    case GrpcError::Kind::Model: return error.model()->is_recoverable;
    case GrpcError::Kind::Timeout: return true;
    case GrpcError::Kind::Transport: {
      const TransportError& transport = *error.transport();
      if (transport.kind() == TransportError::Kind::Unavailable) return true;
      return transport.kind() == TransportError::Kind::Status &&
             transport.status_code() == grpc_layer::StatusCode::DeadlineExceeded;
    }
    case GrpcError::Kind::Protocol:
    case GrpcError::Kind::Cancelled:
    case GrpcError::Kind::Client: return false;
  }
  // Reached only for a kind outside the listed enumerators, which is then treated as final.
  return false;
}

RuntimeEnvFailure env_failure_from_grpc(std::string_view label, std::uint64_t runtime_step, bool is_recoverable,
                                        GrpcError error) {
  // The text is taken before the error is moved into the struct; in the other order it would read
  // a moved-from error.
  std::string message = error.to_string();
  return RuntimeEnvFailure{std::move(message), label, runtime_step, std::move(error), is_recoverable};
}

}  // namespace tovrel::core
