/*
 * Turns wire episode lists into records and builds the failures of the remote environment's own
 * checks. The local failures go through the same code table as a server's error reply, so callers
 * cannot tell the two apart.
 */
#include "core/env/client/remote_env_conversions.hpp"

#include <fmt/format.h>

#include <utility>

#include "grpc/errors/grpc_error.hpp"

namespace tovrel::core {

std::expected<std::vector<EpisodeRecord>, std::string> episodes_from_wire(
    std::vector<pb::env_v1::EpisodeMetadata> episodes) {
  std::vector<EpisodeRecord> records;
  // One record per wire episode, kept in list order.
  records.reserve(episodes.size());
  for (const pb::env_v1::EpisodeMetadata& episode : episodes) records.push_back(episode_from_wire(episode));
  return records;
}

EnvironmentError environment_error_from_grpc(EnvFailure failure) {
  // One code table for both roads: the folding of a client's error replies.
  return grpc_layer::core_error_from_grpc(grpc_layer::GrpcError(std::move(failure))).environment_error();
}

CoreError local_environment_error(EnvErrorCode code, std::string message) {
  return CoreError::environment(environment_error_from_grpc(EnvFailure::from_code(code, std::move(message))));
}

CoreError action_count_error(std::uint64_t num_envs, std::size_t count) {
  // With four lanes and three actions the text reads "expected 4 actions, got 3".
  return local_environment_error(EnvErrorCode::InvalidAction,
                                 fmt::format("expected {} actions, got {}", num_envs, count));
}

CoreError reply_count_error(std::size_t count, std::string_view what, std::uint64_t num_envs) {
  return local_environment_error(EnvErrorCode::Internal,
                                 fmt::format("env returned {} {} for {} envs", count, what, num_envs));
}

CoreError negative_lane_index_error(std::int64_t index) {
  // Built directly rather than through the code table, so the recoverable flag stays false even
  // though the code is InvalidAction; index -1 reads "env_index -1 must be a non-negative lane
  // offset".
  return CoreError::environment(EnvironmentError{
      grpc_layer::EnvironmentErrorCode::InvalidAction,
      fmt::format("partial reset: env_index {} must be a non-negative lane offset", index), false});
}

CoreError protocol_internal_error(const grpc_layer::ProtocolError& error) {
  return CoreError::internal(error.to_string());
}

}  // namespace tovrel::core
