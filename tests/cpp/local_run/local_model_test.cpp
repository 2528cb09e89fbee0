// The local model as the driver's model side: routes against served walker lanes whose
// predicts run through the real model engine on its blocking pool (a scripted C++ worker
// stands in for the user's Python callables), evictions reaching the model, and failures
// turned into the "local-model" endpoint error.
#include <gtest/gtest.h>

#include <set>

#include "core/model/local_run/local_model.hpp"
#include "driver/driver_fixture.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "model_engine/engine_fixture.hpp"

namespace tovrel::model::testing {
namespace {

using runtime::testing::Endpoint;
using runtime::testing::ServedWalkers;

// Runs a LocalModel as the model side of a route against served walker lanes. The fixture
// handshakes with the served endpoint to read its contract, builds a ModelEngine over a
// ScriptedWorker on a two-thread pool, and hands both to LocalModel so runner_for can drive a
// route through it. The first test completes five seeded three-step episodes and reads the
// worker's call log for predicts and episode ends. The second feeds in failing predicts and checks
// that each ends the route as a Model error, and the last checks how local_model_error sets
// recoverability.
class LocalModelTest : public runtime::testing::RouteTest {
 protected:
  std::shared_ptr<LocalModel> local_model(std::shared_ptr<ScriptedWorker> worker, const ServedWalkers& served) {
    // The handshake runs on the fixture's loop and its env contract is converted for the model; a
    // failed connection or conversion throws, so the test stops during setup.
    auto connected = loop.run(grpc_layer::EnvClient::connect_and_handshake(served.where().to_text()));
    if (!connected) throw std::runtime_error(connected.error().to_string());
    auto contract = wire::env_contract_from_proto(connected->second.env_contract);
    if (!contract) throw std::runtime_error("contract");
    auto engine = std::make_shared<ModelEngine>(std::move(worker), nullptr, pool.executor());
    return std::make_shared<LocalModel>(engine, std::make_shared<const EnvContract>(std::move(*contract)));
  }

  // Two threads on which the engine runs the worker's predicts.
  async::EventLoop pool{{"local-model-pool", 2}};
};

// Half a step forward on every lane, as the walker's Box([1]) action.
ModelResult<PredictActions> forward(ValidatedPredict request, std::uint32_t) {
  // One action per lane in the request, so the action count always matches request.lanes.
  PredictActions actions;
  for (std::size_t lane = 0; lane < request.lanes; ++lane) actions.first.push_back(tovrel::testing::float_box({0.5F}));
  return actions;
}

TEST_F(LocalModelTest, RunsEpisodesThroughTheEngineAndEvictsEndedEpisodes) {
  // Four lanes with autoreset disabled, and five seeds for five episodes.
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::Disabled);
  auto worker = std::make_shared<ScriptedWorker>();
  worker->on_spec_less = forward;
  auto model = local_model(worker, served);
  auto outcome = run(runner_for(served, model, [](runtime::RuntimeSessionSpec& spec) {
    spec.max_episodes = 5;
    spec.episode_seeds = {1, 2, 3, 4, 5};
  }));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(outcome->episode_summaries.size(), 5U);
  for (const auto& summary : outcome->episode_summaries) EXPECT_EQ(summary.reward, 6.0);
  EXPECT_TRUE(has_metric(outcome->telemetry, "model.predict", "endpoint.user"));
  EXPECT_TRUE(has_metric(outcome->telemetry, "model.predict", "endpoint.total"));

  // The call log is read under the worker's mutex; end: entries go into a set, so an episode ended
  // twice counts once.
  std::lock_guard lock(worker->mutex);
  std::set<std::string> ended;
  std::size_t predicts = 0;
  for (const auto& call : worker->calls) {
    if (call.starts_with("end:")) ended.insert(call.substr(4));
    if (call.starts_with("spec_less:")) ++predicts;
  }
  EXPECT_EQ(ended.size(), 5U);  // every episode's state released
  EXPECT_EQ(predicts, 15U);     // one per step of five three-step episodes
}

TEST_F(LocalModelTest, ModelFailuresEndTheRouteAsTheLocalModelEndpoint) {
  struct Case {
    std::string name;
    std::function<ModelResult<PredictActions>(ValidatedPredict, std::uint32_t)> predict;
    std::string expected_start;
    bool recoverable;
  };
  // A recoverable model error keeps its message and its flag; an empty action list and a 7.0
  // action outside the walker's space both fail as non-recoverable, and only their common prefix
  // is checked.
  const std::vector<Case> cases = {
      {"model error", [](ValidatedPredict, std::uint32_t) -> ModelResult<PredictActions> {
         return std::unexpected(CoreError::model("policy diverged", true));
       },
       "model endpoint local-model request failed: model error: policy diverged", true},
      {"wrong lane count", [](ValidatedPredict, std::uint32_t) -> ModelResult<PredictActions> {
         return PredictActions{};
       },
       "model endpoint local-model request failed: ", false},
      {"action outside the space", [](ValidatedPredict request, std::uint32_t) -> ModelResult<PredictActions> {
         PredictActions actions;
         for (std::size_t lane = 0; lane < request.lanes; ++lane) {
           actions.first.push_back(tovrel::testing::float_box({7.0F}));
         }
         return actions;
       },
       "model endpoint local-model request failed: ", false},
  };
  for (const Case& failure : cases) {
    SCOPED_TRACE(failure.name);
    // A fresh one-lane server and worker for each case, so no case sees another's state.
    ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
    auto worker = std::make_shared<ScriptedWorker>();
    worker->on_spec_less = failure.predict;
    auto outcome = run(runner_for(served, local_model(worker, served)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), runtime::RuntimeError::Kind::Model);
    EXPECT_TRUE(outcome.error().to_string().starts_with(failure.expected_start)) << outcome.error().to_string();
    EXPECT_EQ(outcome.error().is_recoverable(), failure.recoverable);
    const auto* model_case = outcome.error().get_if<runtime::RuntimeError::Model>();
    ASSERT_NE(model_case, nullptr);
    EXPECT_TRUE(model_case->source.has_value());  // the core error, for the run's caller
  }
}

// Connection and timeout errors are recoverable, a model error follows its own flag (false here),
// and an internal error is not; the text gains the local-model prefix.
TEST(LocalModelError, RecoverableFollowsTheKindOfCoreError) {
  EXPECT_TRUE(local_model_error(CoreError::connection("gone")).is_recoverable());
  EXPECT_TRUE(local_model_error(CoreError::timeout(std::chrono::seconds(1))).is_recoverable());
  EXPECT_FALSE(local_model_error(CoreError::model("x", false)).is_recoverable());
  EXPECT_FALSE(local_model_error(CoreError::internal("x")).is_recoverable());
  EXPECT_EQ(local_model_error(CoreError::internal("x")).to_string(),
            "model endpoint local-model request failed: internal error: x");
}

}  // namespace
}  // namespace tovrel::model::testing
