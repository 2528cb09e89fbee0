/*
 * Maps environment serve errors and protocol errors to `EnvFailure` codes, and narrows the wire's
 * unsigned time-out to a signed value.
 */
#include "core/env/detail/endpoint_failure.hpp"

#include <limits>

namespace tovrel::core {

EnvFailure env_failure_from_serve_error(const EnvServeError& error) {
  switch (error.kind()) {
    case EnvServeError::Kind::InvalidSpace:
    case EnvServeError::Kind::InvalidValue:
      return EnvFailure::from_code(EnvErrorCode::InvalidAction, error.message());
    case EnvServeError::Kind::RuntimeError:
      break;
  }
  // RuntimeError, and any kind the switch does not list, ends here as Internal.
  return EnvFailure::from_code(EnvErrorCode::Internal, error.message());
}

EnvFailure protocol_failure(const grpc_layer::ProtocolError& error) {
  return EnvFailure::from_code(EnvErrorCode::Internal, error.to_string());
}

std::int64_t clamp_timeout_ms(std::uint64_t timeout_ms) noexcept {
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // 2^64-1 becomes 9223372036854775807; smaller values pass unchanged, so 0 stays 0.
  return static_cast<std::int64_t>(timeout_ms > largest ? largest : timeout_ms);
}

}  // namespace tovrel::core
