/*
 * Turns an EnvContract into the wire EnvSpec or EnvContract and back. Going out, the spec carries
 * the id, spaces and metadata, and the contract wraps that spec with lane count, render mode and
 * autoreset mode. Coming in, the autoreset number is checked first, then the spec is read through
 * env_spec_from_proto. A bad action or observation space fails the whole conversion with the space
 * converter's error.
 */
#include "grpc/wire/convert/contract_convert.hpp"

#include <fmt/format.h>

#include <utility>

#include "grpc/wire/convert/metadata_convert.hpp"
#include "grpc/wire/convert/space_spec_convert.hpp"

namespace tovrel::wire {

namespace core = tovrel::pb::core_v1;

core::EnvSpec env_spec_to_proto(const EnvContract& contract) {
  core::EnvSpec out;
  out.id = contract.id;
  if (contract.action_space) out.action_space = space_spec_to_proto(*contract.action_space);
  if (contract.observation_space) {
    out.observation_space = space_spec_to_proto(*contract.observation_space);
  }
  if (contract.metadata) out.metadata = meta_map_to_proto(*contract.metadata);
  return out;
}

std::expected<EnvContract, ProtocolError> env_spec_from_proto(const core::EnvSpec& message) {
  EnvContract contract;
  if (message.action_space) {
    auto space = space_spec_from_proto(*message.action_space);
    if (!space) return std::unexpected(std::move(space.error()));
    contract.action_space = std::move(*space);
  }
  if (message.observation_space) {
    auto space = space_spec_from_proto(*message.observation_space);
    if (!space) return std::unexpected(std::move(space.error()));
    contract.observation_space = std::move(*space);
  }
  if (message.metadata) contract.metadata = meta_map_from_proto(*message.metadata);
  contract.id = message.id;
  // A lone spec has no autoreset field, so a contract read from one says Disabled.
  contract.autoreset_mode = AutoresetMode::Disabled;
  return contract;
}

core::EnvContract env_contract_to_proto(const EnvContract& contract) {
  core::EnvContract out;
  out.spec = env_spec_to_proto(contract);
  out.num_envs = contract.num_envs;
  out.render_mode = contract.render_mode;
  // AutoresetMode is numbered as on the wire, so the cast keeps the number; for example, SameStep
  // goes out as 2.
  out.autoreset_mode = static_cast<core::AutoresetMode>(contract.autoreset_mode);
  return out;
}

std::expected<EnvContract, ProtocolError> env_contract_from_proto(const core::EnvContract& message) {
  // The mode is checked before the spec is read, so an unknown mode is the error reported even
  // when the spec is also bad.
  const auto number = static_cast<std::int32_t>(message.autoreset_mode);
  AutoresetMode mode = AutoresetMode::Disabled;
  switch (number) {
    case 0:
    case 3: mode = AutoresetMode::Disabled; break;
    case 1: mode = AutoresetMode::NextStep; break;
    case 2: mode = AutoresetMode::SameStep; break;
    default:
      return std::unexpected(ProtocolError::decode_error(fmt::format("unknown autoreset mode {}", number)));
  }
  auto contract = message.spec ? env_spec_from_proto(*message.spec) : env_spec_from_proto(core::EnvSpec{});
  if (!contract) return contract;
  contract->render_mode = message.render_mode;
  contract->num_envs = message.num_envs;
  contract->autoreset_mode = mode;
  return contract;
}

}  // namespace tovrel::wire
