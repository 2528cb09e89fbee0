// Conversion of the in-memory `EnvContract` to and from the wire `EnvSpec` (identity,
// spaces, metadata) and `EnvContract` (plus lane count, render mode, autoreset mode).
// Going out cannot fail; coming in refuses unknown autoreset modes and every spec that
// `space_spec_from_proto` refuses. Pure functions; any thread.
#pragma once

#include <expected>

#include "grpc/errors/protocol_error.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/messages/core_v1.hpp"

namespace tovrel::wire {

using grpc_layer::ProtocolError;

// The EnvSpec part only: render mode, lane count and autoreset mode are not written.
[[nodiscard]] pb::core_v1::EnvSpec env_spec_to_proto(const EnvContract& contract);
// The other fields take their defaults: empty render mode, `Disabled`, 0 lanes.
[[nodiscard]] std::expected<EnvContract, ProtocolError> env_spec_from_proto(
    const pb::core_v1::EnvSpec& message);

[[nodiscard]] pb::core_v1::EnvContract env_contract_to_proto(const EnvContract& contract);
// Autoreset 0 (unspecified) and 3 read as `Disabled`; an absent spec as an empty one.
[[nodiscard]] std::expected<EnvContract, ProtocolError> env_contract_from_proto(
    const pb::core_v1::EnvContract& message);

}  // namespace tovrel::wire
