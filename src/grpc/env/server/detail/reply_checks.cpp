/*
 * Checks partial reset requests for matching lengths and for in-range, distinct lanes. Checks a
 * step reply's per-lane vectors against the stepped lanes. In NEXT_STEP mode, every stepped lane
 * without an open episode must be awaiting autoreset and must report a fresh, non-terminal,
 * zero-reward step. assemble_step_response then feeds the reply through the EpisodeTracker; it
 * needs validate_step_result to have passed first, because it indexes the vectors by position.
 * Reply payload sizes are summed with saturation.
 */
#include "grpc/env/server/detail/reply_checks.hpp"

#include <unordered_set>

#include "base/checked.hpp"
#include "base/float_text.hpp"
#include "grpc/env/server/env_endpoint.hpp"
#include "grpc/env/server/detail/handler_failures.hpp"
#include "grpc/wire/encoded_lengths.hpp"

namespace tovrel::grpc_layer {
namespace {

using pb::spaces_v1::MetaMap;
using pb::spaces_v1::MetaValue;

// Per-lane outcome of one step reply. done() is true when either flag is set, and that is what
// closes an episode.
struct LaneStep {
  bool terminated = false;
  bool truncated = false;
  double reward = 0.0;
  bool done() const { return terminated || truncated; }
};

// An empty vector stands for the default at every position.
LaneStep lane_step(const pb::env_v1::StepResponse& result, std::size_t position) {
  LaneStep step;
  // Position stays in range only because check_length has passed, so a non-empty vector has one
  // entry per stepped lane. For example, with rewards empty, every lane reads 0.0.
  if (!result.rewards.empty()) step.reward = result.rewards[position];
  if (!result.terminated_mask.empty()) step.terminated = result.terminated_mask[position] != 0;
  if (!result.truncated_mask.empty()) step.truncated = result.truncated_mask[position] != 0;
  return step;
}

std::optional<std::string> check_length(std::string_view field, std::size_t length, std::size_t lanes) {
  // Zero is allowed because an empty vector means defaults for all lanes. For example, with 4
  // lanes, 3 rewards returns this message, while 0 or 4 pass.
  if (length == 0 || length == lanes) return std::nullopt;
  return "StepResponse." + std::string(field) + " has length " + std::to_string(length) +
         ", which is neither empty nor the env's lane count " + std::to_string(lanes) +
         "; a partial per-lane vector would silently mask lanes";
}

const MetaValue* find_entry(const MetaMap& map, std::string_view key) {
  auto found = map.entries.find(std::string(key));
  return found == map.entries.end() ? nullptr : &found->second;
}

// The final info of the completed lane at `position` of `lane_count` stepped lanes.
std::optional<MetaMap> final_info_at(const std::optional<MetaMap>& infos, std::size_t position,
                                     std::size_t lane_count) {
  // Without a "final_info" entry, the whole info map serves as the final info, and only for a
  // single-lane step.
  if (!infos) return std::nullopt;
  const MetaValue* final_info = find_entry(*infos, "final_info");
  if (final_info == nullptr) {
    if (lane_count == 1) return *infos;
    return std::nullopt;
  }
  // If a "_final_info" mask exists, the entry at this position must be boolean true. A non-list
  // mask, a mask too short, a non-bool entry or false all give no final info. Without a mask, only
  // a single-lane step may use final_info.
  if (const MetaValue* mask = find_entry(*infos, "_final_info")) {
    const auto* list = std::get_if<pb::spaces_v1::MetaList>(&mask->kind);
    if (list == nullptr || position >= list->items.size()) return std::nullopt;
    const auto* flag = std::get_if<bool>(&list->items[position].kind);
    if (flag == nullptr || !*flag) return std::nullopt;
  } else if (lane_count != 1) {
    return std::nullopt;
  }
  // final_info is either one map, taken as is, or a list of maps indexed by position. For example,
  // with mask [false, true, false, false], position 1 gets list element 1.
  if (const auto* map = std::get_if<MetaMap>(&final_info->kind)) return *map;
  if (const auto* list = std::get_if<pb::spaces_v1::MetaList>(&final_info->kind)) {
    if (position < list->items.size()) {
      if (const auto* element = std::get_if<MetaMap>(&list->items[position].kind)) return *element;
    }
  }
  // Any other shape, or a list element that is not a map, gives no final info rather than a
  // failure.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_partial_reset(bool is_partial, std::span<const std::uint32_t> env_indices,
                                               std::span<const std::int64_t> seeds,
                                               std::span<const std::string> episode_ids, std::uint32_t num_envs) {
  // A full reset skips these checks. Otherwise the first problem found is returned.
  if (!is_partial) return std::nullopt;
  const std::size_t count = env_indices.size();
  // Seeds and episode ids are each either absent or one per listed lane. For example, 3 indices
  // with 2 seeds fails, and with 0 seeds passes.
  if (!seeds.empty() && seeds.size() != count) {
    return "partial reset: seeds length " + std::to_string(seeds.size()) + " does not match env_indices length " +
           std::to_string(count) + " (provide one seed per reset lane, or none)";
  }
  if (!episode_ids.empty() && episode_ids.size() != count) {
    return "partial reset: episode_ids length " + std::to_string(episode_ids.size()) +
           " does not match env_indices length " + std::to_string(count) +
           " (provide one episode id per reset lane, or none)";
  }
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(count);
  // Checked in request order, so the message names the first bad index. With num_envs 4, [1, 4]
  // fails on 4, and [2, 2] fails as a duplicate.
  for (std::uint32_t index : env_indices) {
    if (index >= num_envs) {
      return "partial reset: env_index " + std::to_string(index) + " out of range for num_envs " +
             std::to_string(num_envs);
    }
    if (!seen.insert(index).second) return "partial reset: duplicate env_index " + std::to_string(index);
  }
  return std::nullopt;
}

std::vector<std::uint32_t> stepped_lanes(std::span<const std::uint32_t> env_indices, std::uint32_t num_envs) {
  // An empty index list means every lane in order. For example, num_envs 3 gives [0, 1, 2].
  if (!env_indices.empty()) return {env_indices.begin(), env_indices.end()};
  std::vector<std::uint32_t> lanes(num_envs);
  for (std::uint32_t lane = 0; lane < num_envs; ++lane) lanes[lane] = lane;
  return lanes;
}

std::expected<void, EnvFailure> validate_step_result(const pb::env_v1::StepResponse& result,
                                                     std::span<const std::uint32_t> lanes, bool next_step,
                                                     const EpisodeTracker& tracker) {
  // Every failure here is Internal and not recoverable, since it concerns what the endpoint
  // returned.
  const auto fail = [](std::string message) {
    return std::unexpected(env_failure(EnvErrorCode::Internal, std::move(message), false));
  };
  const std::size_t lane_count = lanes.size();
  for (auto problem : {check_length("rewards", result.rewards.size(), lane_count),
                       check_length("terminated_mask", result.terminated_mask.size(), lane_count),
                       check_length("truncated_mask", result.truncated_mask.size(), lane_count)}) {
    if (problem) return fail(std::move(*problem));
  }
  // Outside NEXT_STEP mode, or with no lanes, only the lengths are checked.
  if (!next_step || lane_count == 0) return {};
  for (std::size_t position = 0; position < lane_count; ++position) {
    const std::uint32_t lane = lanes[position];
    // A lane with an open episode may report anything. Only lanes without one face the autoreset
    // rules.
    if (tracker.active().contains(lane)) continue;
    if (!tracker.pending_autoreset().contains(lane)) {
      return fail("NEXT_STEP lane " + std::to_string(lane) +
                  " was stepped with no active episode and no pending autoreset; reset the lane before stepping "
                  "it, and the env may only autoreset the step after a completion");
    }
    const LaneStep step = lane_step(result, position);
    if (step.done()) {
      return fail("NEXT_STEP lane " + std::to_string(lane) +
                  " reported a terminal step where its autoreset observation was expected; after a completion the "
                  "env must deliver one fresh (non-terminal) observation");
    }
    // Written as a negated equality so that NaN fails too. Note that -0.0 equals 0.0 and passes.
    if (!(step.reward == 0.0)) {  // NaN is not 0.0 either
      return fail("NEXT_STEP lane " + std::to_string(lane) + " carried a non-zero reward (" +
                  format_shortest(step.reward) +
                  ") on its autoreset observation; the fresh observation after a completion must carry reward 0");
    }
  }
  return {};
}

void assemble_step_response(pb::env_v1::StepResponse& result, std::span<const std::uint32_t> lanes, bool next_step,
                            std::span<const std::string> episode_ids, EpisodeTracker& tracker) {
  // Interrupted records go first, ahead of this step's completions, keeping the tracker's
  // oldest-first order.
  std::vector<EpisodeMetadata> completed = tracker.take_interrupted();
  const std::size_t lane_count = lanes.size();
  for (std::size_t position = 0; position < lane_count; ++position) {
    const std::uint32_t lane = lanes[position];
    const LaneStep step = lane_step(result, position);
    auto open = tracker.active().find(lane);
    if (open != tracker.active().end()) {
      // The step is counted before the done check, so the completing step's reward is included in
      // its record.
      tracker.record_step(lane, step.reward);
      if (!step.done()) continue;
      ActiveEpisode ended = std::move(open->second);
      tracker.active().erase(open);
      completed.push_back(EpisodeTracker::complete_episode(ended, step.terminated, step.truncated,
                                                           final_info_at(result.infos, position, lane_count)));
      // Only in NEXT_STEP mode does the lane await an autoreset observation on its next step.
      // Otherwise it stays idle until a reset.
      if (next_step) tracker.pending_autoreset().insert(lane);
    } else if (tracker.pending_autoreset().contains(lane)) {
      std::string id = position < episode_ids.size() ? episode_ids[position] : std::string();
      tracker.begin_episode(lane, std::nullopt, std::move(id));
    }
  }
  // Replaces whatever completed_episodes the endpoint put in the reply.
  result.completed_episodes = std::move(completed);
}

std::uint64_t space_value_payload_bytes(const std::optional<pb::spaces_v1::SpaceValue>& value) {
  if (!value) return 0;
  std::uint64_t total = 0;
  // Counts raw leaf bytes only, saturating at the uint64 maximum instead of wrapping.
  for (const auto& leaf : value->leaves) total = saturating_add<std::uint64_t>(total, leaf.size());
  return total;
}

std::uint64_t info_payload_bytes(const std::optional<MetaMap>& infos) {
  return infos ? wire::meta_map_encoded_len(1, *infos) : 0;
}

// Sizes each reply arm's bulky payload. Reset and step count observation bytes plus encoded infos,
// render counts the frame, and an error counts message plus debug text. The empty, close and
// configure arms count 0.
std::uint64_t join_response_payload_bytes(const pb::env_v1::JoinResponse& response) {
  struct Measure {
    std::uint64_t operator()(const std::monostate&) const { return 0; }
    std::uint64_t operator()(const pb::env_v1::ResetResponse& reply) const {
      return saturating_add<std::uint64_t>(space_value_payload_bytes(reply.observation), info_payload_bytes(reply.infos));
    }
    std::uint64_t operator()(const pb::env_v1::StepResponse& reply) const {
      return saturating_add<std::uint64_t>(space_value_payload_bytes(reply.observation), info_payload_bytes(reply.infos));
    }
    std::uint64_t operator()(const pb::env_v1::RenderResponse& reply) const {
      return reply.frame ? reply.frame->size() : 0;
    }
    std::uint64_t operator()(const pb::env_v1::CloseEnvsResponse&) const { return 0; }
    std::uint64_t operator()(const pb::env_v1::ConfigureEnvResponse&) const { return 0; }
    std::uint64_t operator()(const pb::env_v1::EnvError& error) const {
      return saturating_add<std::uint64_t>(error.message.size(), error.debug_info.size());
    }
  };
  return std::visit(Measure{}, response.kind);
}

}  // namespace tovrel::grpc_layer
