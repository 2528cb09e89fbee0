/*
 * Converts between the server's EnvFailure and the wire EnvError in both directions, carrying the
 * code as its integer wire number. Incoming numbers pass through a fixed list, so a number outside
 * that list never becomes an enum value without a name.
 */
#include "grpc/env/errors/env_error_mapping.hpp"

#include <string>
#include <utility>

namespace tovrel::grpc_layer {

std::int32_t env_error_code_wire_value(EnvErrorCode code) { return static_cast<std::int32_t>(code); }

EnvErrorCode env_error_code_from_wire(std::int32_t wire_value) {
  switch (wire_value) {
    // Listed numbers are cast back unchanged. For example, 12 gives code 12, while 7 or -1 falls
    // to the default.
    case 1: case 2: case 3: case 4: case 5: case 10: case 11: case 12: case 13:
      return static_cast<EnvErrorCode>(wire_value);
    default:
      return EnvErrorCode::Unspecified;
  }
}

pb::env_v1::EnvError env_error_from_failure(const EnvFailure& failure) {
  pb::env_v1::EnvError error;
  error.code = static_cast<pb::env_v1::EnvErrorCode>(env_error_code_wire_value(failure.code));
  error.message = failure.message;
  error.is_recoverable = failure.is_recoverable;
  error.debug_info = failure.debug_info.value_or(std::string());
  return error;
}

EnvFailure env_failure_from_env_error(pb::env_v1::EnvError error) {
  EnvFailure failure;
  failure.code = env_error_code_from_wire(static_cast<std::int32_t>(error.code));
  failure.message = std::move(error.message);
  failure.is_recoverable = error.is_recoverable;
  // An empty debug_info on the wire leaves the optional unset, so a failure sent with an empty
  // string comes back without debug information.
  if (!error.debug_info.empty()) failure.debug_info = std::move(error.debug_info);
  return failure;
}

}  // namespace tovrel::grpc_layer
