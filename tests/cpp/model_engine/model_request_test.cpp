// Predict validation, the edition pin, reply encoding and error replies.
#include "grpc/model/errors/model_error_mapping.hpp"
#include "model_engine/engine_fixture.hpp"

namespace tovrel::model::testing {
namespace {

using grpc_layer::invalid_request_reply;
using grpc_layer::model_error_from_core;

// The session id is left empty. Ids are added in the given order, so an empty or repeated id keeps
// its index in the messages.
mpb::PredictRequest request_with(std::vector<std::string> ids, std::string env_id = "env",
                                 std::string request_id = "r") {
  mpb::PredictRequest request;
  request.context = mpb::AdapterContext{"", std::move(env_id), std::move(request_id)};
  for (auto& id : ids) request.episode_info.push_back({std::move(id), std::nullopt});
  return request;
}

TEST(ValidateModelRequest, RefusalsInOrder) {
  mpb::PredictRequest no_context;
  // Each case trips exactly one refusal. Checks run element by element: in {"a", "", "a"} the
  // empty id at index 1 is reported, while in {"a", "a", ""} the duplicate at index 1 is found
  // before the empty id at index 2. The last case shows that a quote in a duplicate id is escaped
  // in the message.
  const std::pair<mpb::PredictRequest, std::string> cases[] = {
      {no_context, "model request missing adapter context"},
      {request_with({"a"}, "", ""), "model env_id is empty"},
      {request_with({"a"}, "env", ""), "model request_id is empty"},
      {request_with({}), "model predict must include at least one episode_id"},
      {request_with({"a", "", "a"}), "model predict episode_info[1].episode_id is empty"},
      {request_with({"a", "a", ""}), "model predict has duplicate episode_id \"a\""},
      {request_with({"q\"x", "q\"x"}), "model predict has duplicate episode_id \"q\\\"x\""},
  };
  for (const auto& [request, message] : cases) {
    auto validated = validate_model_request(request);
    ASSERT_FALSE(validated) << message;
    // Every refusal text carries the internal error prefix.
    EXPECT_EQ(validated.error().message(), "internal error: " + message);
  }
  auto ok = validate_model_request(request_with({"a", "b"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lanes, 2u);
  // Validation counts lanes but leaves env null.
  EXPECT_EQ(ok->env, nullptr);
}

TEST(RouteEdition, OnlyThisBuildsEditionPins) {
  // Only an empty pin or the exact implemented edition passes. A shorter prefix fails with a
  // message naming the editions that are implemented, and a leading space also fails, so no
  // trimming is done.
  EXPECT_TRUE(check_route_edition(""));
  EXPECT_TRUE(check_route_edition("2026.06-0.1.0-rc.10"));
  EXPECT_EQ(check_route_edition("2026.06").error(),
            "runtime pinned this route to workflow edition \"2026.06\", which this model build does not implement "
            "(implements [\"2026.06-0.1.0-rc.10\"])");
  EXPECT_FALSE(check_route_edition(" 2026.06-0.1.0-rc.10"));
  // An empty env id yields nullopt rather than an empty string.
  EXPECT_EQ(adapter_context_env_id({"s", "", "r"}), std::nullopt);
  EXPECT_EQ(adapter_context_env_id({"s", "e", "r"}), "e");
}

TEST(EncodePredictResponse, ChecksCountsAndActions) {
  const SpaceSpec space = box({1}, -2, 2);
  const mpb::AdapterContext context{"s", "env", "r"};
  PredictActions two{{ValueTree::box(f32_tensor({0})), ValueTree::box(f32_tensor({1}))}, {}};
  EXPECT_EQ(encode_predict_response(two, 3, space, context).error().text(), "predict returned 2 actions for 3 lanes");

  // The first step has one action, followed by two replay frames, the second of them empty. That
  // empty frame is refused.
  PredictActions chunked{{ValueTree::box(f32_tensor({0}))},
                         {{ValueTree::box(f32_tensor({1}))}, {}}};
  EXPECT_EQ(encode_predict_response(chunked, 1, space, context).error().text(),
            "chunk replay frame produced 0 actions for 1 lanes");

  // A value of 5 lies outside [-2, 2]. rfind with position 0 checks that the message starts with
  // the given prefix.
  PredictActions outside{{ValueTree::box(f32_tensor({5}))}, {}};
  auto refused = encode_predict_response(outside, 1, space, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("model action for lane 0 does not match the action space: ", 0), 0u);

  // Dropping the empty frame leaves one replay frame, so the response carries two actions: the
  // first step plus the replay.
  chunked.further_steps.pop_back();
  auto response = encode_predict_response(chunked, 1, space, context);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->actions.size(), 2u);
  EXPECT_EQ(response->context, context);
  // The replay frame is decoded as one lane and holds the value 1.
  auto lanes = wire::decode_space_value(response->actions[1], space, 1);
  EXPECT_EQ(f64s((*lanes)[0]), std::vector<double>{1});
}

TEST(GroupedResults, PairingAndErrorReplies) {
  auto env = std::make_shared<EnvContract>();
  env->action_space = box({1}, -2, 2);
  std::vector<ModelResult<PreparedGroupReply>> groups;
  groups.push_back(PreparedGroupReply{1, env, {"s", "a", "r"}});
  groups.push_back(std::unexpected(CoreError::internal("model env_id is empty")));
  groups.push_back(PreparedGroupReply{1, env, {"s", "c", "r"}});
  std::vector<ModelResult<PredictActions>> results;
  results.push_back(PredictActions{{ValueTree::box(f32_tensor({0}))}, {}});
  // Pairing follows the groups in order. Trace: groups [ok, error, ok] and results [one]. The
  // first group takes the only result, the error group passes through as a reply without using up
  // a result, and the third group finds nothing left, so it gets an internal error.
  auto paired = pair_grouped_results(groups, std::move(results));
  ASSERT_EQ(paired.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<mpb::PredictResponse>(paired[0].outcome));
  EXPECT_EQ(std::get<mpb::ModelError>(paired[1].outcome).message, "internal error: model env_id is empty");
  const auto& missing = std::get<mpb::ModelError>(paired[2].outcome);
  EXPECT_EQ(missing.message, "model error: predict_grouped returned fewer results than prepared groups");
  EXPECT_EQ(missing.code, mpb::ModelErrorCode::Internal);

  // Model errors keep their recoverable flag. A timeout maps to a non-recoverable internal error
  // with empty debug info.
  EXPECT_TRUE(model_error_from_core(CoreError::model("x", true)).is_recoverable);
  auto timeout = model_error_from_core(CoreError::timeout(std::chrono::seconds(2)));
  EXPECT_EQ(timeout.code, mpb::ModelErrorCode::Internal);
  EXPECT_FALSE(timeout.is_recoverable);
  EXPECT_EQ(timeout.debug_info, "");
  auto invalid = invalid_request_reply("missing context");
  EXPECT_EQ(invalid.code, mpb::ModelErrorCode::InvalidRequest);
  EXPECT_FALSE(invalid.is_recoverable);
}

}  // namespace
}  // namespace tovrel::model::testing
