/*
 * Names the wire-numbered environment error codes and builds and prints `EnvFailure` values.
 * `from_code` derives the recoverable flag from the code alone and leaves `debug_info` empty. The
 * two text forms both use `env_error_code_name`: a short "[Name] message" and a struct-like debug
 * form with the message quoted.
 */
#include "grpc/errors/env_failure.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {

std::string_view env_error_code_name(EnvErrorCode code) {
  switch (code) {
    case EnvErrorCode::Unspecified: return "Unspecified";
    case EnvErrorCode::Timeout: return "Timeout";
    case EnvErrorCode::InvalidAction: return "InvalidAction";
    case EnvErrorCode::NotReady: return "NotReady";
    case EnvErrorCode::Busy: return "Busy";
    case EnvErrorCode::Unsupported: return "Unsupported";
    case EnvErrorCode::Internal: return "Internal";
    case EnvErrorCode::Crashed: return "Crashed";
    case EnvErrorCode::Cancelled: return "Cancelled";
    case EnvErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

EnvFailure EnvFailure::from_code(EnvErrorCode code, std::string message) {
  // `from_code(Busy, "busy")` is recoverable; Internal, Crashed, Cancelled, Closed and Unspecified
  // are not.
  const bool recoverable = code == EnvErrorCode::Timeout || code == EnvErrorCode::InvalidAction ||
                           code == EnvErrorCode::NotReady || code == EnvErrorCode::Busy ||
                           code == EnvErrorCode::Unsupported;
  return EnvFailure{code, std::move(message), recoverable, std::nullopt};
}

std::string EnvFailure::to_string() const { return fmt::format("[{}] {}", env_error_code_name(code), message); }

std::string EnvFailure::to_debug_string() const {
  // `debug_info` prints as Some("...") when set and None otherwise.
  return fmt::format("EnvError {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}",
                     env_error_code_name(code), unicode::quoted(message), is_recoverable,
                     debug_info ? "Some(" + unicode::quoted(*debug_info) + ")" : std::string("None"));
}

}  // namespace tovrel::grpc_layer
