// The error arm of a Join reply rebuilt as the client's `EnvFailure`: the wire code through
// the fixed table (unknown numbers read as Unspecified), message and recoverable flag as
// sent, debug information only when non-empty; interrupted episodes have no place in it.
// Statuses map with `GrpcError::from_status` (grpc/errors/grpc_status.hpp). Pure; any thread.
#pragma once

#include "grpc/errors/env_failure.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

EnvFailure env_failure_from_env_error(pb::env_v1::EnvError error);

}  // namespace tovrel::grpc_layer
