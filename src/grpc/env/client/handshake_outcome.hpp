// What a successful client Handshake leaves with the caller: the contract exactly as the
// server sent it, the edition this client selected, the server's offered editions and
// capabilities, and the lane count (0 read as 1). Plus the checks the Handshake and the
// remote environment apply to a contract. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grpc/errors/core_error.hpp"
#include "grpc/errors/grpc_error.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/messages/core_v1.hpp"

namespace tovrel::grpc_layer {

struct HandshakeOutcome {
  pb::core_v1::EnvContract env_contract;
  std::string selected_workflow_edition;
  std::vector<std::string> offered_workflow_editions;
  pb::core_v1::StringMap capabilities;
  std::uint64_t num_envs = 1;
};

// A contract must carry a spec with both spaces; the first one missing is named.
std::expected<void, GrpcError> check_env_contract(const pb::core_v1::EnvContract& contract);

// The selected edition, or the handshake failure naming both lists.
std::expected<std::string, GrpcError> require_mutual_workflow_edition(std::optional<std::string> selected,
                                                                      std::span<const std::string> offered);

// The converted contract of a remote environment must name both spaces (observation first).
std::expected<void, CoreError> check_remote_env_spec(const EnvContract& contract);

}  // namespace tovrel::grpc_layer
