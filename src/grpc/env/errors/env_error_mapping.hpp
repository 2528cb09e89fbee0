// How an environment failure crosses the wire, both ways: the server turns an `EnvFailure`
// into the `EnvError` of an error reply, the client rebuilds the `EnvFailure` from one, and
// the code travels as its wire number. A call that ends with a status instead (the server's
// refusals: token, handshake, a second Join session) reaches the client through
// `GrpcError::from_status` (grpc/errors/grpc_status.hpp). Pure functions; any thread.
#pragma once

#include <cstdint>

#include "grpc/errors/env_failure.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

std::int32_t env_error_code_wire_value(EnvErrorCode code);
// Any number without a code of its own (0, 6 to 9, negative, above 13) reads as Unspecified.
EnvErrorCode env_error_code_from_wire(std::int32_t wire_value);

// Server side. Code by wire number, message and recoverable flag unchanged, debug_info empty
// when the failure has none, and never any interrupted episodes (those travel in step and
// close replies).
pb::env_v1::EnvError env_error_from_failure(const EnvFailure& failure);

// Client side. The wire code through the fixed table, message and recoverable flag as sent
// (the flag is not derived from the code), debug information only when non-empty;
// interrupted episodes have no place in a failure and are dropped.
EnvFailure env_failure_from_env_error(pb::env_v1::EnvError error);

}  // namespace tovrel::grpc_layer
