// The predict bodies that run on a blocking-pool thread once the engine found the route:
// input preparation under the route entry's lock (history rows, decode, value mapping, the
// plan's observation transform), the model call in its batched or per-lane form, the chunk
// checks, and the mapping of every action back to the environment. The grouped predict
// (`run_grouped_predict`) reuses the same stages per group and fuses groups of one horizon
// into one batched call. Failures are model errors; the worker's keep their own kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/engine/model_worker.hpp"
#include "core/model/engine/route_adapter.hpp"

namespace tovrel::model {

// The engine members every predict body updates.
struct EngineMeters {
  std::atomic<std::uint64_t> adapter_ns_total{0};
  std::atomic<bool> short_chunk_warned{false};
};

using LaneChunks = std::vector<std::vector<PayloadValue>>;

ModelResult<PredictActions> run_predict(RouteEntry& route, ModelWorker& worker, ValidatedPredict request,
                                        EngineMeters& meters);

// Either a route with an adapter, or the execution horizon of a route resolved without one.
using GroupRoute = std::variant<std::shared_ptr<RouteEntry>, std::uint32_t>;

std::vector<ModelResult<PredictActions>> run_grouped_predict(std::vector<ValidatedPredict> groups,
                                                             std::vector<GroupRoute> routes, ModelWorker& worker,
                                                             EngineMeters& meters);

// The route entry's lock is held by the caller.
ModelResult<std::vector<PayloadValue>> prepare_model_inputs(RouteEntry& route, const ValidatedPredict& request,
                                                            EngineMeters& meters);
ModelResult<LaneChunks> call_model(ModelWorker& worker, std::vector<PayloadValue> inputs,
                                   std::span<const pb::model_v1::EpisodeInfo> episode_info, std::uint32_t horizon,
                                   std::size_t lanes, EngineMeters& meters);
ModelResult<std::vector<PayloadValue>> check_chunk_length(std::vector<PayloadValue> steps, std::uint32_t horizon,
                                                          std::optional<std::uint32_t> native_chunk,
                                                          EngineMeters& meters);
ModelResult<PredictActions> collect_env_actions(const RouteAdapter& route, LaneChunks chunks, std::size_t lanes,
                                                EngineMeters& meters);

// "float32[3, 84, 84]", "text(len=5)", "list(len=2, first=number)", "{a, b}".
std::string summarize_payload(const PayloadValue& value);
// The text put after a failed model call: lane 0's input shape and the lane count.
std::string input_summary(std::span<const PayloadValue> inputs);
// Model and internal errors gain a line feed and the summary; other kinds pass unchanged.
CoreError attach_input_summary(CoreError error, std::string_view summary);

ModelResult<void> check_predict_observation(const ValidatedPredict& request);
// One value per lane, or a model error with the decoder's text.
ModelResult<std::vector<ValueTree>> decode_observation_lanes(const EnvContract& env,
                                                             const pb::spaces_v1::SpaceValue& observation,
                                                             std::size_t lanes);

}  // namespace tovrel::model
