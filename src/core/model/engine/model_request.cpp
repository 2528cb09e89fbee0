/*
 * Validates an incoming predict request and turns the model's answers back into wire replies.
 * validate_model_request checks the adapter context and the episode ids, then moves the request's
 * fields into a ValidatedPredict. encode_predict_response checks that every step has one action
 * per lane and encodes each step through encode_step. pair_grouped_results walks the prepared
 * groups in order, takes a served result only for groups that prepared successfully, and wraps
 * every outcome through grouped_predict_result_from. check_route_edition compares a route's pin
 * with the editions this build supports.
 */
#include "core/model/engine/model_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/unicode.hpp"
#include "grpc/model/errors/model_error_mapping.hpp"
#include "grpc/protocol/workflow_edition.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"
#include "spaces/value_check.hpp"

namespace tovrel::model {
namespace {

// Request-shape problems use the internal kind, not model_failure, so the reply shows a malformed
// request rather than a model fault.
CoreError invalid_predict(std::string text) { return CoreError::internal(std::move(text)); }

ModelResult<pb::spaces_v1::SpaceValue> encode_step(const std::vector<ValueTree>& step, const SpaceSpec& space) {
  // Every lane is checked before anything is encoded, so the error names the first lane that does
  // not fit. For example, lane 2 of 4 is reported by its index instead of surfacing as a generic
  // encoder error.
  for (std::size_t lane = 0; lane < step.size(); ++lane) {
    if (auto problem = find_value_error(space, step[lane])) {
      return std::unexpected(model_failure(
          fmt::format("model action for lane {} does not match the action space: {}", lane, problem->to_string())));
    }
  }
  // Encodes all lanes of this step into a single SpaceValue.
  auto encoded = wire::encode_space_value(std::span<const ValueTree>(step), space);
  if (!encoded) return std::unexpected(model_failure(encoded.error().to_string()));
  return std::move(*encoded);
}

}  // namespace

ModelResult<ValidatedPredict> validate_model_request(pb::model_v1::PredictRequest request) {
  if (!request.context) return std::unexpected(invalid_predict("model request missing adapter context"));
  if (request.context->env_id.empty()) return std::unexpected(invalid_predict("model env_id is empty"));
  if (request.context->request_id.empty()) return std::unexpected(invalid_predict("model request_id is empty"));
  if (request.episode_info.empty()) {
    return std::unexpected(invalid_predict("model predict must include at least one episode_id"));
  }
  // The set holds views into the strings of request.episode_info. They stay valid because that
  // vector is moved out only after this loop.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < request.episode_info.size(); ++i) {
    const std::string& id = request.episode_info[i].episode_id;
    if (id.empty()) return std::unexpected(invalid_predict(fmt::format("model predict episode_info[{}].episode_id is empty", i)));
    // insert reports a repeat through .second being false. With ids "a", "b", "a", the check fails
    // at index 2 and quotes "a".
    if (!seen.insert(id).second) {
      return std::unexpected(invalid_predict(fmt::format("model predict has duplicate episode_id {}", unicode::quoted(id))));
    }
  }
  ValidatedPredict validated;
  validated.step = request.step;
  validated.context = std::move(*request.context);
  // Reads the size before episode_info is moved out on the next line. The checks above guarantee
  // it is at least 1.
  validated.lanes = request.episode_info.size();
  validated.episode_info = std::move(request.episode_info);
  validated.history = std::move(request.history);
  validated.observation = std::move(request.observation);
  return validated;
}

std::optional<std::string> adapter_context_env_id(const pb::model_v1::AdapterContext& context) {
  if (context.env_id.empty()) return std::nullopt;
  return context.env_id;
}

std::expected<void, std::string> check_route_edition(std::string_view edition) {
  // An empty edition means the route carries no pin, so it is always accepted.
  if (edition.empty()) return {};
  // Byte for byte: a pin that differs by a blank or a letter's case names another edition.
  const std::vector<std::string> supported = grpc_layer::supported_workflow_editions();
  if (std::find(supported.begin(), supported.end(), edition) != supported.end()) return {};
  // Builds the quoted, comma-separated list of supported editions for the refusal text.
  std::string implemented;
  for (const std::string& each : supported) {
    if (!implemented.empty()) implemented += ", ";
    implemented += unicode::quoted(each);
  }
  return std::unexpected(fmt::format(
      "runtime pinned this route to workflow edition {}, which this model build does not implement (implements [{}])",
      unicode::quoted(edition), implemented));
}

ModelResult<pb::model_v1::PredictResponse> encode_predict_response(const PredictActions& actions, std::size_t lanes,
                                                                   const SpaceSpec& action_space,
                                                                   const pb::model_v1::AdapterContext& context) {
  // Step 0 must hold exactly one action per lane. Each further step is held to the same count in
  // the loop below.
  if (actions.first.size() != lanes) {
    return std::unexpected(
        model_failure(fmt::format("predict returned {} actions for {} lanes", actions.first.size(), lanes)));
  }
  pb::model_v1::PredictResponse response;
  response.context = context;
  // Reserves one entry for step 0 plus one per further step.
  response.actions.reserve(1 + actions.further_steps.size());
  auto first = encode_step(actions.first, action_space);
  if (!first) return std::unexpected(std::move(first.error()));
  response.actions.push_back(std::move(*first));
  for (const auto& step : actions.further_steps) {
    if (step.size() != lanes) {
      return std::unexpected(
          model_failure(fmt::format("chunk replay frame produced {} actions for {} lanes", step.size(), lanes)));
    }
    auto encoded = encode_step(step, action_space);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    response.actions.push_back(std::move(*encoded));
  }
  return response;
}

std::vector<pb::model_v1::GroupedPredictResult> pair_grouped_results(
    const std::vector<ModelResult<PreparedGroupReply>>& groups, std::vector<ModelResult<PredictActions>> results) {
  std::vector<pb::model_v1::GroupedPredictResult> replies;
  replies.reserve(groups.size());
  // next advances only for groups that prepared successfully, so results line up with those groups
  // alone. With groups [ok, err, ok], the first group takes results[0], the error passes through
  // unchanged, and the third group takes results[1].
  std::size_t next = 0;
  for (const auto& group : groups) {
    if (!group) {
      replies.push_back(grouped_predict_result_from(std::unexpected(group.error())));
      continue;
    }
    // When results run out, each remaining prepared group gets a failure instead of a read past
    // the end. Surplus results are ignored.
    if (next >= results.size()) {
      replies.push_back(grouped_predict_result_from(
          std::unexpected(model_failure("predict_grouped returned fewer results than prepared groups"))));
      continue;
    }
    auto& outcome = results[next++];
    if (!outcome) {
      replies.push_back(grouped_predict_result_from(std::unexpected(std::move(outcome.error()))));
      continue;
    }
    // This check runs after the outcome is consumed, so a group that cannot be encoded still keeps
    // the later groups aligned with their results.
    if (!group->env || !group->env->action_space) {
      replies.push_back(grouped_predict_result_from(std::unexpected(model_failure("action space spec is missing"))));
      continue;
    }
    replies.push_back(grouped_predict_result_from(
        encode_predict_response(*outcome, group->lanes, *group->env->action_space, group->context)));
  }
  return replies;
}

pb::model_v1::GroupedPredictResult grouped_predict_result_from(ModelResult<pb::model_v1::PredictResponse> outcome) {
  pb::model_v1::GroupedPredictResult result;
  if (outcome) {
    result.outcome = std::move(*outcome);
  } else {
    // The core error is converted into its wire ModelError form.
    result.outcome = grpc_layer::model_error_from_core(outcome.error());
  }
  return result;
}

}  // namespace tovrel::model
