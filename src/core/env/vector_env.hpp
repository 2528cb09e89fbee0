// `VectorEnv`: one natively vectorized environment as the core drives it, all sub-environments
// stepped together. Each call is asynchronous and has the environment to itself (the vector
// endpoint holds its lock around it), and leaves its own decode and encode times in the
// record `take_call_timings` hands over. The Python-backed environment implements it; so can
// any C++ environment.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "grpc/env/server/env_endpoint.hpp"
#include "core/env/env_outcomes.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/shared_bytes.hpp"
#include "spaces/env_serve_error.hpp"

namespace tovrel::core {

template <typename T>
using EnvResult = std::expected<T, EnvServeError>;

class VectorEnv {
 public:
  virtual ~VectorEnv() = default;

  // Fixed for the environment's life. The spaces are those of one sub-environment.
  virtual const EnvContract& contract() const = 0;
  virtual std::uint32_t num_envs() const = 0;
  virtual const SpaceSpec& observation_space() const = 0;
  virtual const SpaceSpec& action_space() const = 0;

  // Empty `env_indices`: every sub-environment. Time-outs are milliseconds, 0 for none.
  virtual asio::awaitable<EnvResult<ResetOutcome>> reset(std::vector<std::int64_t> seeds,
                                                         std::optional<Metadata> options,
                                                         std::vector<std::int32_t> env_indices,
                                                         std::int64_t timeout_ms) = 0;
  // The named sub-environments only. This default handles no names by a whole reset and
  // refuses names: override it where single lanes can be reset.
  virtual asio::awaitable<EnvResult<ResetOutcome>> reset_subset(std::vector<std::int64_t> seeds,
                                                                std::optional<Metadata> options,
                                                                std::vector<std::int32_t> env_indices,
                                                                std::int64_t timeout_ms);
  // One action per sub-environment, in lane order.
  virtual asio::awaitable<EnvResult<StepOutcome>> step(std::vector<ValueTree> actions, std::int64_t timeout_ms) = 0;
  // A PNG frame, or none.
  virtual asio::awaitable<EnvResult<std::optional<wire::ByteVector>>> render(std::optional<std::uint32_t> env_index,
                                                                             std::int64_t timeout_ms) = 0;
  // The episodes the environment itself closes, if it keeps any.
  virtual asio::awaitable<EnvResult<std::vector<EpisodeRecord>>> close() = 0;

  // The decode, user and encode times (and any lane skew) of the last call; zeroes the record.
  virtual grpc_layer::EndpointTimings take_call_timings() = 0;
};

// The refusal of the default `reset_subset`, its indices in "[1, 3]" form.
std::string partial_reset_unsupported_message(const std::vector<std::int32_t>& env_indices);

}  // namespace tovrel::core
