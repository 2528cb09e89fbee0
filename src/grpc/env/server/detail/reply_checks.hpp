// What the environment server trusts neither the client nor the environment with: the lane
// list of a reset or step is checked before the endpoint is called, and a step's reply is
// checked against the stepped lanes (and, under NEXT_STEP autoreset, against the episode
// tracker) before the tracker is updated and the completed episodes are filled in. The
// first failing check decides; a failed check leaves the tracker untouched. No I/O; the
// tracker's own events are the only logging. Callers hold the tracker's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grpc/env/episode/episode_tracker.hpp"
#include "grpc/errors/env_failure.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

// Range, duplicates and the seed and episode-id counts of a lane-addressed request, checked
// before anything is decoded or called; nothing when `is_partial` is false.
std::optional<std::string> check_partial_reset(bool is_partial, std::span<const std::uint32_t> env_indices,
                                               std::span<const std::int64_t> seeds,
                                               std::span<const std::string> episode_ids, std::uint32_t num_envs);

// The request's named lanes in order, or 0 to num_envs - 1.
std::vector<std::uint32_t> stepped_lanes(std::span<const std::uint32_t> env_indices, std::uint32_t num_envs);

// Per-lane vectors empty or one entry per stepped lane; under NEXT_STEP, every lane open or
// delivering its autoreset observation (not terminal, reward exactly 0). An internal,
// unrecoverable failure otherwise.
std::expected<void, EnvFailure> validate_step_result(const pb::env_v1::StepResponse& result,
                                                     std::span<const std::uint32_t> lanes, bool next_step,
                                                     const EpisodeTracker& tracker);

// Records the step in the tracker and replaces `completed_episodes` with the interrupted
// records followed by this step's completions (with their final infos). Call only after
// `validate_step_result` passed, under the same lock.
void assemble_step_response(pb::env_v1::StepResponse& result, std::span<const std::uint32_t> lanes, bool next_step,
                            std::span<const std::string> episode_ids, EpisodeTracker& tracker);

// The sum of the leaves' byte lengths; 0 without a value.
std::uint64_t space_value_payload_bytes(const std::optional<pb::spaces_v1::SpaceValue>& value);
// Observation leaves plus encoded infos, frame length, or error texts, by the reply's kind.
std::uint64_t join_response_payload_bytes(const pb::env_v1::JoinResponse& response);
// Encoded length of `infos` as field 1; 0 without.
std::uint64_t info_payload_bytes(const std::optional<pb::spaces_v1::MetaMap>& infos);

}  // namespace tovrel::grpc_layer
