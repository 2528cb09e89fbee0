// The failure of one environment request: what an endpoint returns, what the server sends
// as an error reply and what the client rebuilds from one. A plain value; its text form is
// "[Code] message". The codes keep their wire numbers; the environment service converts them
// to and from the wire (grpc/env/errors/env_error_mapping.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::grpc_layer {

enum class EnvErrorCode : std::int32_t {
  Unspecified = 0,
  Timeout = 1,
  InvalidAction = 2,
  NotReady = 3,
  Busy = 4,
  Unsupported = 5,
  Internal = 10,
  Crashed = 11,
  Cancelled = 12,
  Closed = 13,
};

std::string_view env_error_code_name(EnvErrorCode code);  // "Unspecified", "InvalidAction", ...

struct EnvFailure {
  EnvErrorCode code = EnvErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;

  // Recoverable exactly for Timeout, InvalidAction, NotReady, Busy and Unsupported.
  static EnvFailure from_code(EnvErrorCode code, std::string message);

  std::string to_string() const;        // "[InvalidAction] bad action"
  std::string to_debug_string() const;  // EnvError { code: ..., message: "...", ... }

  friend bool operator==(const EnvFailure&, const EnvFailure&) = default;
};

}  // namespace tovrel::grpc_layer
