// How the environment endpoints report what went wrong: an environment's `EnvServeError`
// as an `EnvFailure` (a runtime failure is internal and final; a bad space or value is the
// caller's action and recoverable), and the request time-out as the environment receives
// it. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "grpc/errors/env_failure.hpp"
#include "grpc/errors/protocol_error.hpp"
#include "spaces/env_serve_error.hpp"

namespace tovrel::core {

using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;

// The message travels without the kind's display prefix.
EnvFailure env_failure_from_serve_error(const EnvServeError& error);

// A `ProtocolError` met while building a reply: internal, with the error's display text.
EnvFailure protocol_failure(const grpc_layer::ProtocolError& error);

// The wire's unsigned time-out, held at the largest signed 64-bit value; 0 still means none.
std::int64_t clamp_timeout_ms(std::uint64_t timeout_ms) noexcept;

}  // namespace tovrel::core
