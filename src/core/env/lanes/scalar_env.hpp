// `ScalarEnv`: one single (not vectorized) environment as a lane drives it. A lane endpoint
// moves each one onto its own lane thread, where it lives and is called, one call at a time,
// on that thread's event loop until the lane ends; it is never touched from another thread.
// Each call leaves its decode, user and encode times in the record `take_call_timings` hands
// over. The Python-backed environment implements it; so can any C++ environment.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "grpc/env/server/env_endpoint.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/shared_bytes.hpp"
#include "spaces/env_serve_error.hpp"

namespace tovrel::core {

struct LaneResetResult {
  ValueTree observation;
  std::optional<Metadata> info;
};

struct LaneStepResult {
  ValueTree observation;
  double reward = 0.0;
  bool terminated = false;
  bool truncated = false;
  std::optional<Metadata> info;
};

class ScalarEnv {
 public:
  virtual ~ScalarEnv() = default;

  // Fixed for the environment's life; read once, on the constructing thread.
  virtual const EnvContract& contract() const = 0;
  virtual const SpaceSpec& observation_space() const = 0;
  virtual const SpaceSpec& action_space() const = 0;

  // Time-outs are milliseconds, 0 for none.
  virtual asio::awaitable<std::expected<LaneResetResult, EnvServeError>> lane_reset(std::optional<std::int64_t> seed,
                                                                                  std::optional<Metadata> options,
                                                                                  std::int64_t timeout_ms) = 0;
  virtual asio::awaitable<std::expected<LaneStepResult, EnvServeError>> lane_step(ValueTree action,
                                                                                std::int64_t timeout_ms) = 0;
  // A PNG frame, or none. The lane asks for sub-environment 0, its only one.
  virtual asio::awaitable<std::expected<std::optional<wire::ByteVector>, EnvServeError>> lane_render(
      std::optional<std::uint32_t> env_index, std::int64_t timeout_ms) = 0;
  virtual asio::awaitable<std::expected<void, EnvServeError>> lane_close() = 0;

  // The times of the last call; zeroes the record. Called after every call, failed or not.
  virtual grpc_layer::EndpointTimings take_call_timings() = 0;
};

}  // namespace tovrel::core
