/*
 * Implements the spec's accessors and its validation. The space and metadata accessors fall back
 * to one shared empty space, or to null, when the contract lacks them, so callers need no checks
 * of their own. validate_session_spec returns at the first failed check, in this order: identity
 * and lane count, required spaces, limits, options that depend on autoreset, trial-index room,
 * workflow edition, the autoreset value's range, and vectorization. The order decides which
 * message a spec with several problems gets.
 */
#include "runtime/driver/session_spec.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::runtime {

using pb::core_v1::AutoresetMode;

namespace {

// A function-local static is built once on first use, so the returned reference stays valid for
// the program's life.
const pb::spaces_v1::SpaceSpec& empty_space() {
  static const pb::spaces_v1::SpaceSpec empty;
  return empty;
}

// Trial indices reach the environment as signed 64-bit reset options. A run of n episodes
// hands out at most n of them (one per reset of one lane), from the base on; an open-ended
// run needs room for its first and ends its groups at the top of the range.
std::optional<std::string> check_trial_index_room(std::uint64_t base, std::optional<std::uint64_t> max_episodes) {
  // The base alone must fit the signed range, even for an open-ended run.
  if (base > largest_trial_index) {
    return fmt::format(
        "trial_index_base {} is out of range: trial indices reach the env as signed 64-bit integers, at most {}", base,
        largest_trial_index);
  }
  // The last index handed out is base + n - 1. Comparing n - 1 with the room left avoids
  // overflowing that sum; for example, base = largest - 2 allows n up to 3. n is nonzero here,
  // because validation refuses max_episodes == 0 before calling this.
  if (max_episodes && *max_episodes - 1 > largest_trial_index - base) {
    return fmt::format(
        "trial_index_base {} leaves no room for {} episodes: their trial indices would pass {}, the largest the env "
        "can receive (a signed 64-bit integer)",
        base, *max_episodes, largest_trial_index);
  }
  return std::nullopt;
}

}  // namespace

bool RuntimeSessionSpec::autoresets() const {
  return autoreset_mode() == AutoresetMode::NEXT_STEP || autoreset_mode() == AutoresetMode::SAME_STEP;
}

const pb::spaces_v1::SpaceSpec& RuntimeSessionSpec::action_space() const {
  if (env_contract.spec && env_contract.spec->action_space) return *env_contract.spec->action_space;
  return empty_space();
}

const pb::spaces_v1::SpaceSpec& RuntimeSessionSpec::observation_space() const {
  if (env_contract.spec && env_contract.spec->observation_space) return *env_contract.spec->observation_space;
  return empty_space();
}

const pb::spaces_v1::MetaMap* RuntimeSessionSpec::metadata() const {
  if (!env_contract.spec || !env_contract.spec->metadata) return nullptr;
  // Points into the contract, so the pointer lives only as long as this spec's contract does.
  return &*env_contract.spec->metadata;
}

std::expected<void, std::string> validate_session_spec(const RuntimeSessionSpec& spec) {
  auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
  if (spec.session_id.empty()) return refuse("runtime session_id must not be empty");
  if (spec.env_id.empty()) return refuse("runtime env_id must not be empty");
  if (spec.env_component_id.empty()) return refuse("runtime env_component_id must not be empty");
  if (spec.model_component_id.empty()) return refuse("runtime model_component_id must not be empty");
  if (spec.num_envs == 0) return refuse("runtime num_envs must be greater than zero");
  if (!spec.env_contract.spec || !spec.env_contract.spec->observation_space) {
    return refuse("runtime env_contract is missing observation_space");
  }
  if (!spec.env_contract.spec->action_space) return refuse("runtime env_contract is missing action_space");
  if (spec.max_episodes && *spec.max_episodes == 0) {
    return refuse("runtime max_episodes must be greater than zero when set");
  }
  // The field is signed as on the wire, so negative limits are refused along with zero.
  if (spec.max_episode_steps && *spec.max_episode_steps <= 0) {
    return refuse("runtime max_episode_steps must be greater than zero when set");
  }
  // NaN is refused as well: a limit that no elapsed time can reach is a typo, not a setting;
  // +inf (never truncate) passes.
  if (spec.max_episode_seconds && (*spec.max_episode_seconds <= 0.0 || std::isnan(*spec.max_episode_seconds))) {
    return refuse("runtime max_episode_seconds must be greater than zero when set");
  }
  // Compared as raw integers because the wire can carry values outside the enum. Such a value
  // counts as lanes resetting themselves here, so an autoreset-related refusal can fire before the
  // range check below.
  const auto mode = static_cast<std::int32_t>(spec.autoreset_mode());
  const bool lanes_reset_themselves = mode != static_cast<std::int32_t>(AutoresetMode::UNSPECIFIED) &&
                                      mode != static_cast<std::int32_t>(AutoresetMode::DISABLED);
  if (lanes_reset_themselves) {
    if (!spec.episode_seeds.empty()) {
      return refuse(
          "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset the env seeds its own "
          "episode rolls, so explicit per-episode seeds cannot apply");
    }
    // A base of zero is still accepted under autoreset; any other base is refused.
    if (spec.trial_index_base && *spec.trial_index_base != 0) {
      return refuse(
          "trial_index_base requires an env with autoreset disabled: under NEXT_STEP autoreset the env restarts its "
          "own lanes, so the runtime has no reset on which to deliver a trial ordinal");
    }
    if (spec.max_episode_steps || spec.max_episode_seconds) {
      return refuse(
          "max_episode_steps / max_episode_seconds require an env with autoreset disabled: under NEXT_STEP autoreset "
          "the env owns lane resets, so the runtime cannot truncate an episode");
    }
  }
  // Room is checked only when the runtime does the resets itself and so hands out trial indices.
  if (!lanes_reset_themselves && spec.trial_index_base) {
    if (auto refused = check_trial_index_room(*spec.trial_index_base, spec.max_episodes)) return refuse(*refused);
  }
  if (!grpc_layer::is_supported_workflow_edition(spec.workflow_edition)) {
    return refuse(fmt::format("runtime cannot drive workflow edition {}; this build implements {}",
                              spec.workflow_edition, grpc_layer::workflow_edition));
  }
  // Values below zero or above DISABLED are refused.
  if (mode < 0 || mode > static_cast<std::int32_t>(AutoresetMode::DISABLED)) {
    return refuse(fmt::format(
        "unknown autoreset mode {} on the wire; this build supports UNSPECIFIED, NEXT_STEP, SAME_STEP, DISABLED only",
        mode));
  }
  if (spec.autoreset_mode() == AutoresetMode::SAME_STEP) {
    return refuse(
        "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the env with NEXT_STEP or "
        "DISABLED autoreset");
  }
  // With autoreset off, the runtime must reset each lane itself. More than one lane then needs
  // subset_step; a single lane needs neither.
  if (!lanes_reset_themselves && spec.num_envs != 1 && !spec.subset_step) {
    return refuse(
        "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset unless the env steps lanes "
        "individually (the `subset_step` capability); DISABLED autoreset needs per-lane reset, which a stock "
        "gymnasium vector env cannot do. Use NEXT_STEP autoreset, serve lanes, or run with num_envs == 1.");
  }
  return {};
}

}  // namespace tovrel::runtime
