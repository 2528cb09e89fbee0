// The request and reply checks both endpoint kinds share: step actions decoded and checked
// before the environment runs, the render index, environment results counted against the
// request's lanes, checked under the endpoint's conformance policy and encoded into their
// wire replies, and the lane infos merged into one map. Pure functions over values apart
// from the checker's reported set; any thread; cost linear in the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/env/conformance_checker.hpp"
#include "core/env/detail/endpoint_failure.hpp"
#include "core/env/env_outcomes.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::core {

inline constexpr std::string_view conformance_warning_key = "tovrel.conformance.warning";
inline constexpr std::string_view final_info_key = "final_info";
inline constexpr std::string_view final_info_mask_key = "_final_info";

// One action value per lane, decoded and checked ("action"); an absent payload is no actions.
std::expected<std::vector<ValueTree>, EnvFailure> decode_step_actions(
    const ConformanceChecker& checker, const SpaceSpec& action_space,
    const std::optional<pb::spaces_v1::SpaceValue>& action, std::size_t lane_count,
    ConformanceWarnings& warnings);

// No index for an empty list, the one index of a list of one; Unsupported for more.
std::expected<std::optional<std::uint32_t>, EnvFailure> render_env_index(std::span<const std::uint32_t> env_indices);

// Counts (observations, terminated, truncated, rewards), observation check, warnings into the
// info, then encoding. `warnings` holds the request's action warnings so far.
std::expected<pb::env_v1::StepResponse, EnvFailure> check_step_reply(const ConformanceChecker& checker,
                                                                      const SpaceSpec& observation_space,
                                                                      StepOutcome outcome, std::size_t lane_count,
                                                                      ConformanceWarnings warnings,
                                                                      std::vector<std::uint32_t> env_indices);

std::expected<pb::env_v1::ResetResponse, EnvFailure> check_reset_reply(const ConformanceChecker& checker,
                                                                        const SpaceSpec& observation_space,
                                                                        ResetOutcome outcome, std::size_t lane_count);

// Puts the warnings under "tovrel.conformance.warning", replacing what was there; no
// warnings leave the info untouched (an absent one stays absent).
void attach_conformance_warnings(std::optional<Metadata>& info, const ConformanceWarnings& warnings);

// One lane: its info as it is. Several: absent when no lane has one, else "final_info" (each
// lane's map, empty where it has none) and "_final_info" (the flags, all true when absent).
std::optional<Metadata> merge_lane_infos(std::vector<std::optional<Metadata>> infos,
                                         std::optional<std::vector<bool>> flags);

// A frame goes out as PNG; no frame as the unspecified format without bytes.
pb::env_v1::RenderResponse render_reply(std::optional<wire::ByteVector> frame);

}  // namespace tovrel::core
