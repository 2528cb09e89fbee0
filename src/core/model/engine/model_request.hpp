// The pure checks and conversions around one model request: validating a predict into a
// `ValidatedPredict`, the edition pin of a route, and encoding predict results into wire
// replies; failures become `ModelError` replies through grpc/model/errors. No lock, no wait;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/engine/model_worker.hpp"
#include "grpc/wire/messages/model_v1.hpp"

namespace tovrel::model {

// Always an internal error on failure ("internal error: model env_id is empty").
ModelResult<ValidatedPredict> validate_model_request(pb::model_v1::PredictRequest request);

std::optional<std::string> adapter_context_env_id(const pb::model_v1::AdapterContext& context);
// Empty text means no pin; otherwise it must be this build's edition, else the refusal text.
std::expected<void, std::string> check_route_edition(std::string_view edition);

// Checks every action against the action space and encodes one `SpaceValue` per step.
ModelResult<pb::model_v1::PredictResponse> encode_predict_response(const PredictActions& actions, std::size_t lanes,
                                                                   const SpaceSpec& action_space,
                                                                   const pb::model_v1::AdapterContext& context);

// What the reply of one prepared group needs.
struct PreparedGroupReply {
  std::size_t lanes = 0;
  std::shared_ptr<const EnvContract> env;  // its action space encodes the actions
  pb::model_v1::AdapterContext context;
};

// One result per group: failed preparations keep their error; prepared groups take the next
// served outcome in order.
std::vector<pb::model_v1::GroupedPredictResult> pair_grouped_results(
    const std::vector<ModelResult<PreparedGroupReply>>& groups, std::vector<ModelResult<PredictActions>> results);

// The response, or the failure as its `ModelError` (grpc/model/errors/model_error_mapping.hpp).
pb::model_v1::GroupedPredictResult grouped_predict_result_from(ModelResult<pb::model_v1::PredictResponse> outcome);

}  // namespace tovrel::model
