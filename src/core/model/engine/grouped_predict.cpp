// The fused grouped predict: groups with an adapter are prepared one by one under their own
// route locks, then served per horizon bucket, one batched model call per bucket when the
// model has the batched callable that horizon needs. Every group gets its own outcome.
#include <fmt/format.h>

#include <map>
#include <string>

#include "core/model/engine/predict_body.hpp"

namespace tovrel::model {
namespace {

// A route group whose model inputs were built under its route lock and that now waits for its
// horizon bucket. `group_index` points back into the caller's slots, and `lanes` is how many rows
// the group adds to a model call.
struct PreparedGroup {
  std::vector<PayloadValue> inputs;
  std::vector<pb::model_v1::EpisodeInfo> episode_info;
  std::shared_ptr<const RouteAdapter> adapter;
  std::size_t group_index = 0;
  std::size_t lanes = 0;
  // Computed from the inputs before they are moved into a model call, so errors can still describe
  // them afterwards.
  std::string summary;
};

using Slot = std::optional<ModelResult<PredictActions>>;  // empty: pending

// Decides whether one batched call can serve a horizon. Example: horizon 4 with a batched chunk
// callable gives true; horizon 4 with only the single chunk callable gives false, even if
// `has_predict_batch` is true; horizon 1 depends on `has_predict_batch` alone.
bool fuses(ModelWorker& worker, std::uint32_t horizon) {
  if (horizon >= 2 && worker.has_predict_chunk_batch()) return true;
  if (horizon >= 2 && worker.has_predict_chunk()) return false;
  return worker.has_predict_batch();
}

// One model call for one group; a failure carries that group's own input summary.
void serve_alone(PreparedGroup& group, std::uint32_t horizon, ModelWorker& worker, EngineMeters& meters, Slot& slot) {
  auto chunks = call_model(worker, std::move(group.inputs), group.episode_info, horizon, group.lanes, meters);
  if (!chunks) {
    slot = std::unexpected(attach_input_summary(std::move(chunks.error()), group.summary));
    return;
  }
  slot = collect_env_actions(*group.adapter, std::move(*chunks), group.lanes, meters);
}

// Concatenates the bucket's rows in bucket order, makes one model call, then slices the returned
// chunks back to each group by its lane count.
void serve_fused(std::vector<PreparedGroup*>& bucket, std::uint32_t horizon, ModelWorker& worker,
                 EngineMeters& meters, std::vector<Slot>& slots) {
  std::vector<PayloadValue> inputs;
  std::vector<pb::model_v1::EpisodeInfo> episode_info;
  for (PreparedGroup* group : bucket) {
    for (auto& input : group->inputs) inputs.push_back(std::move(input));
    for (auto& info : group->episode_info) episode_info.push_back(std::move(info));
  }
  // If inputs and episode rows do not pair up, every group in the bucket fails rather than sending
  // mismatched rows to the model.
  if (inputs.size() != episode_info.size()) {
    for (PreparedGroup* group : bucket) {
      slots[group->group_index] = std::unexpected(attach_input_summary(
          CoreError::internal(fmt::format("fused predict concatenated {} episode rows for {} lanes",
                                          episode_info.size(), inputs.size())),
          group->summary));
    }
    return;
  }
  const std::size_t lanes = inputs.size();
  auto chunks = call_model(worker, std::move(inputs), episode_info, horizon, lanes, meters);
  // A failed shared call fails every group in the bucket. The error is copied, not moved, because
  // each group receives it with its own summary.
  if (!chunks) {
    for (PreparedGroup* group : bucket) {
      slots[group->group_index] = std::unexpected(attach_input_summary(chunks.error(), group->summary));
    }
    return;
  }
  // `next` walks the concatenated chunks. Example: lanes 2 then 3 give the first group chunks
  // [0,2) and the second [2,5).
  std::size_t next = 0;
  for (PreparedGroup* group : bucket) {
    LaneChunks own(std::make_move_iterator(chunks->begin() + static_cast<std::ptrdiff_t>(next)),
                   std::make_move_iterator(chunks->begin() + static_cast<std::ptrdiff_t>(next + group->lanes)));
    next += group->lanes;
    slots[group->group_index] = collect_env_actions(*group->adapter, std::move(own), group->lanes, meters);
  }
}

}  // namespace

// Three passes: first, route groups are prepared and spec-less groups are served or deferred;
// second, deferred spec-less groups are batched per env_id; third, prepared groups are served per
// horizon bucket. Each result lands in its group's slot, so the output keeps group order.
std::vector<ModelResult<PredictActions>> run_grouped_predict(std::vector<ValidatedPredict> groups,
                                                             std::vector<GroupRoute> routes, ModelWorker& worker,
                                                             EngineMeters& meters) {
  std::vector<Slot> slots(groups.size());
  // One-lane groups of a route without a plan, by route: one batch call serves each route's.
  std::map<std::string, std::vector<std::size_t>, std::less<>> spec_less_fusable;
  std::vector<PreparedGroup> prepared;
  prepared.reserve(groups.size());
  for (std::size_t index = 0; index < groups.size(); ++index) {
    ValidatedPredict& group = groups[index];
    // A group without a matching route entry counts as spec-less at horizon 1.
    if (index >= routes.size() || std::holds_alternative<std::uint32_t>(routes[index])) {
      const std::uint32_t horizon = index < routes.size() ? std::get<std::uint32_t>(routes[index]) : 1;
      // Only one-lane, observation-bearing, horizon-1 spec-less groups are deferred for batching,
      // and only when the model can fuse horizon 1; all others are served right away.
      if (horizon < 2 && group.lanes == 1 && group.observation && fuses(worker, 1)) {
        spec_less_fusable[group.context.env_id].push_back(index);
      } else if (worker.calls_stopped()) {
        slots[index] = std::unexpected(calls_stopped_error());
      } else {
        slots[index] = worker.predict_spec_less(std::move(group), horizon);
      }
      continue;
    }
    RouteEntry& route = *std::get<std::shared_ptr<RouteEntry>>(routes[index]);
    PreparedGroup ready;
    // Checked before preparing, because preparing the inputs already runs the route's hooks.
    if (worker.calls_stopped()) {  // the inputs run the route's custom hooks
      slots[index] = std::unexpected(calls_stopped_error());
      continue;
    }
    {
      // The route lock covers only input preparation and the adapter copy; the model call later
      // runs without it.
      auto guard = route.lock.lock();
      auto inputs = prepare_model_inputs(route, group, meters);
      if (!inputs) {
        slots[index] = std::unexpected(std::move(inputs.error()));
        continue;
      }
      ready.inputs = std::move(*inputs);
      ready.adapter = route.adapter;
    }
    ready.episode_info = std::move(group.episode_info);
    ready.group_index = index;
    ready.lanes = group.lanes;
    ready.summary = input_summary(ready.inputs);
    prepared.push_back(std::move(ready));
  }

  // Iterated per env_id in key order. A single deferred group gets a plain spec-less predict
  // instead of a batch of one.
  for (auto& [env_id, indices] : spec_less_fusable) {
    if (worker.calls_stopped()) {
      for (std::size_t index : indices) slots[index] = std::unexpected(calls_stopped_error());
      continue;
    }
    if (indices.size() == 1) {
      slots[indices.front()] = worker.predict_spec_less(std::move(groups[indices.front()]), 1);
      continue;
    }
    std::vector<ValidatedPredict> batch;
    batch.reserve(indices.size());
    for (std::size_t index : indices) batch.push_back(std::move(groups[index]));
    auto answers = worker.predict_spec_less_batch(std::move(batch));
    // An answer count that differs from the request count fails every group of that env_id,
    // because no answer can be matched to its group.
    if (answers && answers->size() != indices.size()) {
      answers = std::unexpected(CoreError::internal(fmt::format("fused predict answered {} of {} lanes",
                                                                answers->size(), indices.size())));
    }
    for (std::size_t k = 0; k < indices.size(); ++k) {
      if (answers) {
        slots[indices[k]] = std::move((*answers)[k]);
      } else {
        slots[indices[k]] = std::unexpected(answers.error());
      }
    }
  }

  // Buckets keyed by execution horizon, with 0 raised to 1. The ordered map serves buckets in
  // ascending horizon.
  std::map<std::uint32_t, std::vector<PreparedGroup*>> buckets;
  for (PreparedGroup& group : prepared) {
    buckets[std::max<std::uint32_t>(group.adapter->execution_horizon, 1)].push_back(&group);
  }
  for (auto& [horizon, bucket] : buckets) {
    if (fuses(worker, horizon)) {
      serve_fused(bucket, horizon, worker, meters, slots);
    } else {
      for (PreparedGroup* group : bucket) serve_alone(*group, horizon, worker, meters, slots[group->group_index]);
    }
  }

  std::vector<ModelResult<PredictActions>> results;
  results.reserve(slots.size());
  // A slot still empty at this point becomes an internal error, so the caller always gets exactly
  // one outcome per group.
  for (Slot& slot : slots) {
    if (slot) {
      results.push_back(std::move(*slot));
    } else {
      results.push_back(std::unexpected(CoreError::internal("grouped predict left a prepared group unserved")));
    }
  }
  return results;
}

}  // namespace tovrel::model
