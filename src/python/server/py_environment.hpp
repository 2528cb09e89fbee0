// `PyEnvironment`: a user's Gymnasium environment as the endpoints serve it, one record per
// lane (`ScalarEnv`) or one for a natively vectorized environment (`VectorEnv`). Built under
// the interpreter lock; afterwards each call runs on the thread that awaits it (a lane
// thread, or a thread of the server's loop) and takes the lock for its Python part only, so
// one record is called by one caller at a time (the lane, or the vector endpoint's lock).
// The environment object is released with the lock, or leaked once the interpreter is
// shutting down; the record's profiler reports its summary when the record goes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/env/lanes/lanes.hpp"
#include "core/env/endpoints.hpp"
#include "python/telemetry/profiler.hpp"
#include "spaces/validation_policy.hpp"

namespace tovrel::python {

// The timing record a reset, step or render leaves: whole nanoseconds, saturated.
grpc_layer::EndpointTimings call_timings(std::chrono::nanoseconds decode, std::chrono::nanoseconds user,
                                   std::chrono::nanoseconds encode) noexcept;

// The record reads TOVREL_VALIDATION_POLICY once, when it is built.
ValidationPolicy read_validation_policy() noexcept;

class PyEnvironment final : public core::ScalarEnv, public core::VectorEnv {
 public:
  // Interpreter lock held. Null with the Python exception that stopped construction.
  static std::unique_ptr<PyEnvironment> create(PyObject* environment, bool native_values);
  ~PyEnvironment() override;
  PyEnvironment(const PyEnvironment&) = delete;
  PyEnvironment& operator=(const PyEnvironment&) = delete;

  const EnvContract& contract() const override { return contract_; }
  const SpaceSpec& observation_space() const override { return observation_space_; }
  const SpaceSpec& action_space() const override { return action_space_; }
  // The contract's count: the environment's num_envs cut to 32 bits.
  std::uint32_t num_envs() const override { return contract_.num_envs; }
  std::uint64_t lane_count() const noexcept { return num_envs_; }
  bool is_vector() const noexcept { return vector_; }
  bool native_values() const noexcept { return native_values_; }
  ValidationPolicy validation_policy() const noexcept { return policy_; }
  const std::shared_ptr<telemetry::Profiler>& profiler() const noexcept { return profiler_; }
  // Borrowed; touch it only under the interpreter lock.
  PyObject* object() const noexcept { return object_; }

  // One environment of a lane; refused for a vectorized record.
  asio::awaitable<std::expected<core::LaneResetResult, EnvServeError>> lane_reset(std::optional<std::int64_t> seed,
                                                                                 std::optional<Metadata> options,
                                                                                 std::int64_t timeout_ms) override;
  asio::awaitable<std::expected<core::LaneStepResult, EnvServeError>> lane_step(ValueTree action,
                                                                               std::int64_t timeout_ms) override;
  asio::awaitable<std::expected<std::optional<wire::ByteVector>, EnvServeError>> lane_render(
      std::optional<std::uint32_t> env_index, std::int64_t timeout_ms) override;
  asio::awaitable<std::expected<void, EnvServeError>> lane_close() override;

  // The whole vector at once. The lane indices of a reset are the endpoint's business.
  asio::awaitable<core::EnvResult<core::ResetOutcome>> reset(std::vector<std::int64_t> seeds,
                                                             std::optional<Metadata> options,
                                                             std::vector<std::int32_t> env_indices,
                                                             std::int64_t timeout_ms) override;
  asio::awaitable<core::EnvResult<core::StepOutcome>> step(std::vector<ValueTree> actions,
                                                           std::int64_t timeout_ms) override;
  asio::awaitable<core::EnvResult<std::optional<wire::ByteVector>>> render(std::optional<std::uint32_t> env_index,
                                                                           std::int64_t timeout_ms) override;
  asio::awaitable<core::EnvResult<std::vector<core::EpisodeRecord>>> close() override;

  grpc_layer::EndpointTimings take_call_timings() override;

  // The synchronous bodies behind the operations above (the calling thread blocks for the
  // Python call). Used directly where no event loop is involved.
  std::expected<core::LaneResetResult, EnvServeError> reset_lane_now(std::optional<std::int64_t> seed,
                                                                     std::optional<Metadata> options);
  std::expected<core::LaneStepResult, EnvServeError> step_lane_now(std::optional<ValueTree> action);
  std::expected<std::optional<wire::ByteVector>, EnvServeError> render_now(std::optional<std::uint32_t> env_index,
                                                                          bool lane);
  // `log_traceback`: whether a raising close logs its traceback (a dropped server that never
  // served closes its environments silently: nobody is left to act on it).
  std::expected<void, EnvServeError> close_now(bool lane, bool log_traceback = true);
  core::EnvResult<core::ResetOutcome> reset_vector_now(std::vector<std::int64_t> seeds,
                                                       std::optional<Metadata> options);
  core::EnvResult<core::StepOutcome> step_vector_now(std::vector<ValueTree> actions);

 private:
  PyEnvironment() = default;

  // Refuses a lane operation on a vectorized record.
  std::optional<EnvServeError> refuse_unless_scalar(std::string_view operation) const;

  PyObject* object_ = nullptr;
  std::shared_ptr<const void> object_owner_;  // releases `object_` safely from any thread
  EnvContract contract_;
  SpaceSpec observation_space_;
  SpaceSpec action_space_;
  // The action space as the environment itself types its integer leaves (an int32
  // MultiDiscrete, gymnasium's int8 MultiBinary), read once from its gym space: actions are
  // decoded in these dtypes so that the environment's own `contains` takes them, while the
  // contract keeps int64 and uint8.
  SpaceSpec env_action_space_;
  std::shared_ptr<telemetry::Profiler> profiler_;
  std::uint64_t num_envs_ = 1;
  bool vector_ = false;
  bool native_values_ = false;
  ValidationPolicy policy_ = ValidationPolicy::Warn;
  grpc_layer::EndpointTimings last_call_timings_;
};

}  // namespace tovrel::python
