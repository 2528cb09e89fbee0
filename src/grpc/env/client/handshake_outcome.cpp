/*
 * Checks for a Handshake reply and for a converted remote contract, each returning the first
 * problem it finds. The wire contract and the edition fail as handshake protocol errors; the
 * converted contract fails as an internal core error.
 */
#include "grpc/env/client/handshake_outcome.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::grpc_layer {
namespace {

GrpcError handshake_failed(std::string text) { return GrpcError(ProtocolError::handshake_failed(std::move(text))); }

}  // namespace

// Checked in order: spec, then observation space, then action space; the first one missing is
// named.
std::expected<void, GrpcError> check_env_contract(const pb::core_v1::EnvContract& contract) {
  if (!contract.spec) return std::unexpected(handshake_failed("env_contract missing spec"));
  if (!contract.spec->observation_space) return std::unexpected(handshake_failed("env_contract missing observation_space"));
  if (!contract.spec->action_space) return std::unexpected(handshake_failed("env_contract missing action_space"));
  return {};
}

std::expected<std::string, GrpcError> require_mutual_workflow_edition(std::optional<std::string> selected,
                                                                      std::span<const std::string> offered) {
  // With no selection, the failure lists both sides comma-separated, for example "env offered [a,
  // b], this runtime supports [c]".
  if (selected) return std::move(*selected);
  return std::unexpected(handshake_failed(
      fmt::format("no mutual workflow edition with the env: env offered [{}], this runtime supports [{}]",
                  fmt::join(offered, ", "), fmt::join(supported_workflow_editions(), ", "))));
}

// Only the two spaces are checked here, observation first.
std::expected<void, CoreError> check_remote_env_spec(const EnvContract& contract) {
  if (!contract.observation_space) {
    return std::unexpected(CoreError::internal("remote env contract missing observation_space"));
  }
  if (!contract.action_space) return std::unexpected(CoreError::internal("remote env contract missing action_space"));
  return {};
}

}  // namespace tovrel::grpc_layer
