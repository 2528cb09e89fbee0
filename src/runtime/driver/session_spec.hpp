// `RuntimeSessionSpec`: what one route binds (environment, model, lanes), how many episodes
// it runs, which limits and seeds apply and which time-outs bound its operations; and its
// validation, checked in a fixed order before a route starts. Plain data; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "grpc/wire/messages/core_v1.hpp"
#include "runtime/driver/runtime_error.hpp"

namespace tovrel::runtime {

// The largest trial index a run hands out: the reset option that carries it is a signed
// 64-bit integer on the wire.
inline constexpr std::uint64_t largest_trial_index = 9223372036854775807ULL;

struct RuntimeSessionSpec {
  std::string session_id;
  std::string env_id;  // routing key of the environment on the model side; names the route
  std::string env_component_id;
  std::string model_component_id;
  std::string workflow_edition;
  pb::core_v1::EnvContract env_contract;
  std::uint64_t num_envs = 1;
  bool subset_step = false;  // the environment steps its lanes one at a time
  std::optional<std::uint64_t> max_episodes;
  std::optional<std::int64_t> max_episode_steps;
  std::optional<double> max_episode_seconds;
  std::vector<std::int64_t> episode_seeds;  // per episode ordinal; signed as on the wire
  std::optional<std::int64_t> seed;         // base of derived seeds when episode_seeds is empty
  std::optional<std::uint64_t> trial_index_base;
  Duration reset_timeout = std::chrono::seconds(300);
  Duration predict_timeout = std::chrono::seconds(300);
  Duration step_timeout = std::chrono::seconds(300);
  Duration shutdown_timeout = std::chrono::seconds(5);
  Duration telemetry_window_period = std::chrono::seconds(1);  // zero: no window task
  bool close_env = false;

  pb::core_v1::AutoresetMode autoreset_mode() const { return env_contract.autoreset_mode; }
  // NEXT_STEP or SAME_STEP: the environment starts a lane's next episode by itself.
  bool autoresets() const;
  // The contract's spaces, or one shared empty space when the contract lacks them.
  const pb::spaces_v1::SpaceSpec& action_space() const;
  const pb::spaces_v1::SpaceSpec& observation_space() const;
  const pb::spaces_v1::MetaMap* metadata() const;
};

// The first problem in the fixed order, as its message text (without the "invalid runtime
// session spec: " prefix the error adds).
std::expected<void, std::string> validate_session_spec(const RuntimeSessionSpec& spec);

}  // namespace tovrel::runtime
