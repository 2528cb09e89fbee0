// The error arm of a Join reply built from an `EnvFailure`, and the failures the request
// handling builds itself. Pure functions; any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "grpc/errors/env_failure.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

// Code by wire number, message and recoverable flag unchanged, debug_info empty when the
// failure has none, and never any interrupted episodes (those travel in step and close replies).
pb::env_v1::EnvError env_error_from_failure(const EnvFailure& failure);

// A failure of its own kind (not `from_code`'s default recoverability).
EnvFailure env_failure(EnvErrorCode code, std::string message, bool is_recoverable);

// An endpoint operation that threw instead of returning a failure: an internal failure
// naming the operation, so that a faulty endpoint never ends the process or the session.
EnvFailure failure_from_exception(std::string_view operation, const std::exception_ptr& error);

}  // namespace tovrel::grpc_layer
