// The failures the request handling builds itself, beside those the endpoint returns: one
// with its own recoverability, and the internal failure of an endpoint that threw. Their way
// onto the wire is grpc/env/errors/env_error_mapping.hpp. Pure functions; any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "grpc/errors/env_failure.hpp"

namespace tovrel::grpc_layer {

// A failure of its own kind (not `from_code`'s default recoverability).
EnvFailure env_failure(EnvErrorCode code, std::string message, bool is_recoverable);

// An endpoint operation that threw instead of returning a failure: an internal failure
// naming the operation, so that a faulty endpoint never ends the process or the session.
EnvFailure failure_from_exception(std::string_view operation, const std::exception_ptr& error);

}  // namespace tovrel::grpc_layer
