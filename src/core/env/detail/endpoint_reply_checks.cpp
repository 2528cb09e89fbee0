/*
 * Turns what an environment side returned into wire replies, and incoming step actions into
 * checked values, using a ConformanceChecker in both directions. A step's action warnings travel
 * in one ConformanceWarnings list. check_step_reply adds the observation warnings to it, attaches
 * the list to the outcome's info, and only then converts the reply, so the order of checking,
 * attaching and converting matters. Failures come back as EnvFailure: InvalidAction for bad
 * actions, Internal for lane count mismatches, and otherwise whatever the checker or encoder
 * reports.
 */
#include "core/env/detail/endpoint_reply_checks.hpp"

#include <fmt/format.h>

#include "grpc/wire/convert/metadata_convert.hpp"
#include "grpc/wire/leaves/leaves.hpp"

namespace tovrel::core {

namespace {

// Builds the Internal failure for a per-lane vector of the wrong length; for example, 3 rewards
// against 4 lanes reads "env returned 3 rewards values for 4 envs".
EnvFailure count_failure(std::size_t found, std::string_view what, std::size_t lane_count) {
  return EnvFailure::from_code(EnvErrorCode::Internal,
                               fmt::format("env returned {} {} for {} envs", found, what, lane_count));
}

// Checks the observations against their space, adds what the checks found (and `warnings`
// brought in) to the info, and encodes them.
std::expected<pb::spaces_v1::SpaceValue, EnvFailure> checked_observations(const ConformanceChecker& checker,
                                                                          const SpaceSpec& observation_space,
                                                                          std::span<const ValueTree> observations,
                                                                          std::optional<Metadata>& infos,
                                                                          ConformanceWarnings& warnings) {
  // The check runs before the info is touched, so a failing check leaves `infos` as it was and
  // passes on the checker's own failure; on success it may have appended to `warnings`.
  if (auto checked = checker.check_values(observation_space, observations, conformance_observation_kind, warnings);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Attaching before encoding means warnings from both the action and the observation checks reach
  // the info that callers convert afterwards.
  attach_conformance_warnings(infos, warnings);
  auto encoded = wire::encode_space_value(observations, observation_space);
  if (!encoded) return std::unexpected(protocol_failure(encoded.error()));
  return std::move(*encoded);
}

// One byte per flag, 1 for true and 0 for false, in lane order; an empty vector gives empty bytes.
wire::ByteVector mask_bytes(const std::vector<bool>& flags) {
  wire::ByteVector bytes(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) bytes[i] = flags[i] ? 1 : 0;
  return bytes;
}

}  // namespace

std::expected<std::vector<ValueTree>, EnvFailure> decode_step_actions(
    const ConformanceChecker& checker, const SpaceSpec& action_space,
    const std::optional<pb::spaces_v1::SpaceValue>& action, std::size_t lane_count,
    ConformanceWarnings& warnings) {
  auto decoded = wire::decode_space_value(action, action_space, lane_count);
  if (!decoded) return std::unexpected(EnvFailure::from_code(EnvErrorCode::InvalidAction, decoded.error().to_string()));
  // The count is checked again after decoding, so callers may index the result by lane position 0
  // to lane_count - 1.
  if (decoded->size() != lane_count) {
    return std::unexpected(EnvFailure::from_code(
        EnvErrorCode::InvalidAction, fmt::format("expected {} actions, got {}", lane_count, decoded->size())));
  }
  // Only values that decoded and counted right reach the checker; its failure is passed on
  // unchanged, and its warnings stay in `warnings` for the step reply.
  if (auto checked = checker.check_values(action_space, *decoded, conformance_action_kind, warnings); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*decoded);
}

std::expected<std::optional<std::uint32_t>, EnvFailure> render_env_index(std::span<const std::uint32_t> env_indices) {
  if (env_indices.empty()) return std::optional<std::uint32_t>{};
  if (env_indices.size() == 1) return std::optional<std::uint32_t>{env_indices.front()};
  return std::unexpected(
      EnvFailure::from_code(EnvErrorCode::Unsupported, "render requests support at most one env_index"));
}

std::expected<pb::env_v1::StepResponse, EnvFailure> check_step_reply(const ConformanceChecker& checker,
                                                                      const SpaceSpec& observation_space,
                                                                      StepOutcome outcome, std::size_t lane_count,
                                                                      ConformanceWarnings warnings,
                                                                      std::vector<std::uint32_t> env_indices) {
  // All four per-lane vectors are counted before any checking or encoding, so a short vector fails
  // with Internal and no observation check runs.
  if (outcome.observations.size() != lane_count) {
    return std::unexpected(count_failure(outcome.observations.size(), "observations", lane_count));
  }
  if (outcome.terminated.size() != lane_count) {
    return std::unexpected(count_failure(outcome.terminated.size(), "terminated values", lane_count));
  }
  if (outcome.truncated.size() != lane_count) {
    return std::unexpected(count_failure(outcome.truncated.size(), "truncated values", lane_count));
  }
  if (outcome.rewards.size() != lane_count) {
    return std::unexpected(count_failure(outcome.rewards.size(), "rewards values", lane_count));
  }
  // `outcome.infos` is passed by reference so the warnings land in the info that is converted
  // below.
  auto observation = checked_observations(checker, observation_space, outcome.observations, outcome.infos, warnings);
  if (!observation) return std::unexpected(std::move(observation.error()));

  pb::env_v1::StepResponse reply;
  reply.observation = std::move(*observation);
  reply.rewards = std::move(outcome.rewards);
  reply.terminated_mask = mask_bytes(outcome.terminated);
  reply.truncated_mask = mask_bytes(outcome.truncated);
  // Converted only after checked_observations, so the reply's infos carry the conformance
  // warnings; an absent info with no warnings stays absent in the reply.
  if (outcome.infos) reply.infos = wire::meta_map_to_proto(*outcome.infos);
  reply.completed_episodes = episodes_to_wire(outcome.completed_episodes);
  reply.env_indices = std::move(env_indices);
  return reply;
}

std::expected<pb::env_v1::ResetResponse, EnvFailure> check_reset_reply(const ConformanceChecker& checker,
                                                                        const SpaceSpec& observation_space,
                                                                        ResetOutcome outcome, std::size_t lane_count) {
  if (outcome.observations.size() != lane_count) {
    return std::unexpected(count_failure(outcome.observations.size(), "observations", lane_count));
  }
  // A reset has no action stage, so its warnings start empty and hold only the observation
  // check's.
  ConformanceWarnings warnings;
  auto observation = checked_observations(checker, observation_space, outcome.observations, outcome.infos, warnings);
  if (!observation) return std::unexpected(std::move(observation.error()));

  pb::env_v1::ResetResponse reply;
  reply.observation = std::move(*observation);
  if (outcome.infos) reply.infos = wire::meta_map_to_proto(*outcome.infos);
  return reply;
}

void attach_conformance_warnings(std::optional<Metadata>& info, const ConformanceWarnings& warnings) {
  if (warnings.empty()) return;
  MetadataValue::List list;
  list.reserve(warnings.size());
  // Each warning becomes a map of its detail, kind and path text, kept in the order of `warnings`.
  for (const ConformanceWarning& warning : warnings) {
    Metadata entry;
    entry.emplace("detail", MetadataValue::text(warning.detail));
    entry.emplace("kind", MetadataValue::text(warning.kind));
    entry.emplace("path", MetadataValue::text(warning.path));
    list.push_back(MetadataValue::map(std::move(entry)));
  }
  // An info is created only once there is something to store; assigning through the key replaces
  // any earlier value.
  if (!info) info.emplace();
  (*info)[std::string(conformance_warning_key)] = MetadataValue::list(std::move(list));
}

std::optional<Metadata> merge_lane_infos(std::vector<std::optional<Metadata>> infos,
                                         std::optional<std::vector<bool>> flags) {
  // With one lane the info is returned as it is, absent or not, and `flags` is never read.
  if (infos.size() == 1) return std::move(infos.front());
  bool any = false;
  for (const auto& info : infos) any = any || info.has_value();
  if (!any) return std::nullopt;

  MetadataValue::List maps;
  MetadataValue::List mask;
  maps.reserve(infos.size());
  mask.reserve(infos.size());
  for (std::size_t lane = 0; lane < infos.size(); ++lane) {
    // Each lane's info is moved out, so `infos` is consumed; a lane without one contributes an
    // empty map, which keeps positions aligned with lanes.
    maps.push_back(MetadataValue::map(infos[lane] ? std::move(*infos[lane]) : Metadata{}));
    // Absent flags mark every lane true; with flags, a lane past their end reads false. Example:
    // infos {A, none, C} with flags {false, true} give final_info [A, {}, C] and _final_info
    // [false, true, false].
    const bool flag = !flags || (lane < flags->size() && (*flags)[lane]);
    mask.push_back(MetadataValue::boolean(flag));
  }
  Metadata merged;
  merged.emplace(std::string(final_info_key), MetadataValue::list(std::move(maps)));
  merged.emplace(std::string(final_info_mask_key), MetadataValue::list(std::move(mask)));
  return merged;
}

pb::env_v1::RenderResponse render_reply(std::optional<wire::ByteVector> frame) {
  pb::env_v1::RenderResponse reply;
  // Without a frame the reply keeps its default format and an empty frame.
  if (frame) {
    reply.format = pb::env_v1::RenderFormat::RENDER_FORMAT_PNG;
    reply.frame = std::move(*frame);
  }
  return reply;
}

}  // namespace tovrel::core
