/*
 * Rebuilds a Join reply's error arm as an `EnvFailure`, reading the wire code as a 32-bit integer
 * through the code table and keeping debug information only when it is non-empty.
 */
#include "grpc/env/client/env_error_mapping.hpp"

#include <utility>

namespace tovrel::grpc_layer {

EnvFailure env_failure_from_env_error(pb::env_v1::EnvError error) {
  EnvFailure failure;
  failure.code = env_error_code_from_wire(static_cast<std::int32_t>(error.code));
  failure.message = std::move(error.message);
  failure.is_recoverable = error.is_recoverable;
  if (!error.debug_info.empty()) failure.debug_info = std::move(error.debug_info);
  return failure;
}

}  // namespace tovrel::grpc_layer
