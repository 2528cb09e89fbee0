// The conversions the remote environment applies to replies and failures, shared with the
// lanes, the model engine and the remote model: episode lists from the wire, an `EnvFailure`
// as the core's `EnvironmentError`, and the failures of the remote environment's own checks
// (built as the server would report them, so they reach callers like an error reply). Pure
// functions; any thread. Values of a reply decode with `wire::decode_space_value`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/env/episode_record.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/errors/env_failure.hpp"
#include "grpc/errors/protocol_error.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::core {

using grpc_layer::CoreError;
using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;
using grpc_layer::EnvironmentError;

// The records in list order. The text of the first element that does not convert is the
// error (every element converts today; callers turn a text into an internal `CoreError`).
std::expected<std::vector<EpisodeRecord>, std::string> episodes_from_wire(
    std::vector<pb::env_v1::EpisodeMetadata> episodes);

// Keeps message and recoverable flag, drops the debug information; Unsupported reads as
// INTERNAL, the only code the layers above do not know.
EnvironmentError environment_error_from_grpc(EnvFailure failure);

// A failure of a local check: the code decides the recoverable flag.
CoreError local_environment_error(EnvErrorCode code, std::string message);
// "expected {num_envs} actions, got {count}": InvalidAction, recoverable.
CoreError action_count_error(std::uint64_t num_envs, std::size_t count);
// "env returned {count} {what} for {num_envs} envs": Internal, not recoverable.
CoreError reply_count_error(std::size_t count, std::string_view what, std::uint64_t num_envs);
// "partial reset: env_index {index} must be a non-negative lane offset": INVALID_ACTION,
// not recoverable.
CoreError negative_lane_index_error(std::int64_t index);
// A value that would not encode or decode: internal, with the error's display text.
CoreError protocol_internal_error(const grpc_layer::ProtocolError& error);

}  // namespace tovrel::core
