// Predicts through the engine on its blocking pool: the call forms, chunk checks and cuts,
// history rows, grouped predicts with fusion by horizon, episode ends, close, and failures
// inside a blocking task.
#include "base/log.hpp"
#include "model_engine/engine_fixture.hpp"

namespace tovrel::model::testing {
namespace {

// A chunk of `steps` model actions in [-1, 1] (the value t / 10 at step t), leading step axis.
PayloadValue chunk(std::size_t steps) {
  // Each step t adds t / 10, so chunk(3) holds 0.0, 0.1 and 0.2, all inside [-1, 1].
  std::vector<float> values;
  for (std::size_t t = 0; t < steps; ++t) values.push_back(static_cast<float>(t) / 10.0f);
  // Shape [steps, 1] gives one action value per step along the leading axis.
  return f32(values, {static_cast<std::int64_t>(steps), 1});
}

// Horizon 1 on a planned route runs the model once per lane through the per-lane predict call,
// never through a batch or chunk call.
TEST_F(EngineTest, PlanRoutePredictMapsActionsAndCountsAdapterTime) {
  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  worker->on_predict = [](PayloadValue input, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> {
    // The lane's state arrives as the plan made it; answer half of its first element.
    float first = static_cast<float>(adapters::tensor_to_f64s(std::get<Tensor>(input.value))[0]);
    return f32({first / 2.0f});
  };
  // Two lanes give episodes ep0 and ep1. Lane 1 maps to 1.0, so its first state element must be
  // 1.0: half of it is 0.5, and 0.5 maps to 1.0.
  auto actions = run(engine.predict(pendulum_predict("env", 2)));
  ASSERT_TRUE(actions) << actions.error().message();
  ASSERT_EQ(actions->first.size(), 2u);
  EXPECT_EQ(f64s(actions->first[0]), std::vector<double>{0.0});
  EXPECT_EQ(f64s(actions->first[1]), std::vector<double>{1.0});  // 0.5 in [-1, 1] is 1.0 in [-2, 2]
  EXPECT_TRUE(actions->further_steps.empty());
  EXPECT_EQ(worker->calls, (std::vector<std::string>{"predict:ep0", "predict:ep1"}));
  // Taking the adapter time also resets it, so the first take counts the mapping work and an
  // immediate second take reads zero.
  EXPECT_GT(engine.take_adapter_ns(), 0u);
  EXPECT_EQ(engine.take_adapter_ns(), 0u);
  // The route was resolved without history, so no rows are held and both held totals stay zero.
  EXPECT_EQ(*engine.held_totals(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

  // predict_actions keeps only the first-step actions, one per lane.
  auto first_only = run(engine.predict_actions(pendulum_predict("env", 1)));
  ASSERT_TRUE(first_only);
  EXPECT_EQ(first_only->size(), 1u);
}

TEST_F(EngineTest, ChunkFormsChecksAndCuts) {
  // Captures warnings so the test can count how often the short-chunk warning fires.
  log::CaptureSink sink(log::Level::warn);
  std::vector<std::size_t> lengths;
  worker->on_predict = [](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> { return f32({0.0f}); };
  worker->on_chunk = [&](PayloadValue, std::uint32_t, const mpb::EpisodeInfo& info) -> ModelResult<std::optional<PayloadValue>> {
    // The lane index is the last character of the episode id (ep0, ep1, ...), which holds only for
    // lanes 0 to 9.
    const std::size_t lane = info.episode_id.back() - '0';
    // A zero length makes this lane answer with an empty optional, the same as a model returning
    // None from its chunk call.
    if (lengths[lane] == 0) return std::optional<PayloadValue>{};
    return std::optional<PayloadValue>{chunk(lengths[lane])};
  };

  // Horizon 1 never uses the chunk callable.
  ASSERT_TRUE(resolve("h1", pendulum_route(), 1));
  // Horizon 1 goes through the per-lane predict call even though on_chunk is set.
  ASSERT_TRUE(run(engine.predict(pendulum_predict("h1", 1))));
  EXPECT_EQ(worker->calls.back(), "predict:ep0");

  ASSERT_TRUE(resolve("h4", pendulum_route(), 4));
  // Lanes of 3, 5 and 4 steps: the shared length is 3; the longer lanes' extra steps drop.
  lengths = {3, 5, 4};
  // With no native length declared, a chunk shorter than the horizon is not an error: the batch is
  // cut to the shortest chunk (3 steps), giving the first step plus 2 further steps.
  auto actions = run(engine.predict(pendulum_predict("h4", 3)));
  ASSERT_TRUE(actions) << actions.error().message();
  EXPECT_EQ(actions->first.size(), 3u);
  ASSERT_EQ(actions->further_steps.size(), 2u);
  EXPECT_NEAR(f64s(actions->further_steps[1][2])[0], 0.4, 1e-6);  // step 2 of lane 2: 0.2 mapped to [-2, 2]
  EXPECT_EQ(sink.events().size(), 1u);  // the short chunk warned once...
  ASSERT_TRUE(run(engine.predict(pendulum_predict("h4", 3))));
  EXPECT_EQ(sink.events().size(), 1u);  // ...and never again

  // One lane whose chunk is empty fails the whole predict, and the error carries the input summary
  // (a float32[3] state, one lane).
  lengths = {0};
  auto none = run(engine.predict(pendulum_predict("h4", 1)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "model reports a chunk corner (has_chunk) but predict_chunk returned None\n"
            "adapter-assembled model input (per lane): float32[3]; lanes: 1");

  // Declaring native_chunk = 8 makes the chunk length checked against 8, not against the horizon.
  worker->native = 8;
  lengths = {8};
  // A full native chunk of 8 is accepted and cut to the horizon: step 0 plus 3 further steps.
  auto cut = run(engine.predict(pendulum_predict("h4", 1)));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->further_steps.size(), 3u);  // 8 cut to the horizon of 4
  lengths = {6};
  // A 6-frame chunk matches neither the native 8 nor the cut, so it fails instead of warning as
  // the 3-step chunk did without a native length.
  auto mismatch = run(engine.predict(pendulum_predict("h4", 1)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "model declares native_chunk=8 but its chunk corner returned 6 frames at execution_horizon=4: return the "
            "WHOLE native chunk and let the runtime execute its prefix (do not slice to the horizon), or drop the "
            "declaration\nadapter-assembled model input (per lane): float32[3]; lanes: 1");
}

TEST_F(EngineTest, BatchCountMismatchAndWorkerErrorsCarryTheInputSummary) {
  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  worker->on_batch = [](std::vector<PayloadValue> inputs) -> ModelResult<std::vector<PayloadValue>> {
    // Dropping one output makes the batch return 3 actions for 4 lanes, which the engine reports
    // as a model error with the input summary appended.
    inputs.pop_back();
    return inputs;
  };
  auto short_batch = run(engine.predict(pendulum_predict("env", 4)));
  ASSERT_FALSE(short_batch);
  EXPECT_EQ(short_batch.error().message(),
            "model error: predict_batch returned 3 actions for 4 lanes\n"
            "adapter-assembled model input (per lane): float32[3]; lanes: 4");

  worker->on_batch = [](std::vector<PayloadValue>) -> ModelResult<std::vector<PayloadValue>> {
    // Errors that are not model errors, such as this timeout, come back exactly as the worker
    // returned them, with no summary added.
    return std::unexpected(CoreError::timeout(std::chrono::seconds(1)));
  };
  auto timeout = run(engine.predict(pendulum_predict("env", 1)));
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error(), CoreError::timeout(std::chrono::seconds(1)));  // other kinds pass unchanged

  // A failed action mapping carries no summary.
  worker->on_batch = [](std::vector<PayloadValue> inputs) -> ModelResult<std::vector<PayloadValue>> {
    // A string payload cannot be mapped into the pendulum's box action, so the failure comes from
    // the action mapping rather than the model.
    return std::vector<PayloadValue>(inputs.size(), PayloadValue{std::string("left")});
  };
  auto unmapped = run(engine.predict(pendulum_predict("env", 1)));
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().text().find("adapter-assembled"), std::string::npos);
}

TEST_F(EngineTest, InputPreparationFailures) {
  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  auto no_observation = pendulum_predict("env", 1);
  no_observation.observation.reset();
  auto no_env = pendulum_predict("env", 1);
  no_env.env.reset();
  auto with_rows = pendulum_predict("env", 1);
  // An empty history row is enough to fail: the route was resolved without history, so any row is
  // refused before decoding.
  with_rows.history.push_back({});
  const std::pair<ValidatedPredict*, std::string> cases[] = {
      {&no_observation, "observation absent; a predict request must carry an observation"},
      {&no_env, "observation missing env contract; cannot decode"},
      {&with_rows,
       "predict request carries observation history rows but this route did not negotiate history "
       "(ResolveAdapterResponse.history was unset): send rows only to a route that asked for them"},
  };
  // Each request is moved from once. Every case fails while the input is prepared, with a model
  // error whose second argument is false.
  for (auto& [request, message] : cases) {
    auto result = run(engine.predict(std::move(*request)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::model(message, false));
  }
}

// Image frames of one value, as the env sends them.
pb::spaces_v1::SpaceValue frames(std::size_t lanes, std::uint8_t value) {
  std::vector<ValueTree> values;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    // Each lane is a 40x60x3 uint8 image filled with one value, so any pixel read back shows which
    // frame it came from.
    values.push_back(ValueTree::box(*Tensor::from_bytes(std::vector<std::uint8_t>(40 * 60 * 3, value), {40, 60, 3},
                                                        DType::Uint8)));
  }
  return *wire::encode_space_value(std::span<const ValueTree>(values), image_space());
}

TEST_F(EngineTest, HistoryRowsAdvanceWindowsInStepOrder) {
  // Horizon 3 with history negotiated: this image route stacks four frames into a window per
  // episode.
  ASSERT_TRUE(resolve("env", image_route(), 3, true));
  std::vector<std::uint8_t> seen;
  worker->on_predict = [&](PayloadValue input, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> {
    const Tensor& stack = std::get<Tensor>(std::get<adapters::PayloadMap>(input.value).at("cam").value);
    for (std::size_t frame = 0; frame < 4; ++frame) {
      // The adapter delivers each frame as 8x8x3, so a frame spans 192 values. The offset picks
      // row 4, column 4 (4 * 3 = 12), channel 0; for frame 1 that is 192 + 96 + 12 = 300.
      seen.push_back(static_cast<std::uint8_t>(adapters::tensor_to_f64s(stack)[frame * 8 * 8 * 3 + 4 * 8 * 3 + 12]));
    }
    return f32({0.0f});
  };
  auto request = [&](std::optional<std::int64_t> step) {
    ValidatedPredict predict;
    predict.context = {"s", "env", "r"};
    auto env = std::make_shared<EnvContract>();
    env->observation_space = image_space();
    env->action_space = box({1}, 0, 1);
    predict.env = env;
    predict.episode_info = {{"ep", std::nullopt}};
    predict.lanes = 1;
    predict.observation = frames(1, 30);
    predict.step = step;
    return predict;
  };
  // The first predict at step 0 opens the window for episode ep. Its four seen values are not
  // checked.
  auto first = request(0);
  ASSERT_TRUE(run(engine.predict(std::move(first))));
  // Step 3 follows step 0 only if the rows for steps 1 and 2 are applied first, in step order,
  // before the observation itself.
  auto second = request(3);
  second.history.push_back({frames(1, 10), {{"ep", std::nullopt}}, 1});
  second.history.push_back({frames(1, 20), {{"ep", std::nullopt}}, 2});
  auto result = run(engine.predict(std::move(second)));
  ASSERT_TRUE(result) << result.error().message();
  // The window after the second predict holds steps 0..3: 30, 10, 20, 30 (centre pixel).
  EXPECT_EQ(std::vector<std::uint8_t>(seen.begin() + 4, seen.end()), (std::vector<std::uint8_t>{30, 10, 20, 30}));
  // One episode is held, with four frames of 8 * 8 * 3 = 192 values each.
  EXPECT_EQ(engine.held_totals()->first, 1u);
  EXPECT_EQ(engine.held_totals()->second, 4u * 192u);

  // The window last saw step 3, so step 7 skips steps and is refused.
  auto skipped = request(7);
  auto gap = run(engine.predict(std::move(skipped)));
  ASSERT_FALSE(gap);
  EXPECT_NE(gap.error().text().find("is not consecutive"), std::string::npos);

  auto unstamped = request(std::nullopt);
  // This row belongs to another episode, "other", and is applied even though the request itself is
  // then refused for lacking a step.
  unstamped.history.push_back({frames(1, 10), {{"other", std::nullopt}}, 0});
  auto no_step = run(engine.predict(std::move(unstamped)));
  ASSERT_FALSE(no_step);
  EXPECT_EQ(no_step.error().text().substr(0, 55), "predict request carries no step but this route negotiat");
  EXPECT_EQ(engine.held_totals()->first, 2u);  // the row was applied before the step test

  auto blank = request(9);
  // A two-lane row whose second lane has an empty episode id is refused, and the error names the
  // row's step.
  blank.history.push_back({frames(2, 10), {{"x", std::nullopt}, {"", std::nullopt}}, 8});
  auto blank_lane = run(engine.predict(std::move(blank)));
  ASSERT_FALSE(blank_lane);
  EXPECT_EQ(blank_lane.error().text(), "history row at step 8 has a lane with no episode_id");

  // Ending ep leaves the held episode count at 2.
  ASSERT_TRUE(run(engine.on_episode_end("env", {"ep"})));
  EXPECT_EQ(engine.held_totals()->first, 2u);
  // An empty id list drops every held window, so both totals return to zero.
  ASSERT_TRUE(run(engine.on_episode_end("env", {})));
  EXPECT_EQ(*engine.held_totals(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(EngineTest, GroupedPredictFusesByHorizonAndKeepsGroupOrder) {
  // on_batch, on_chunk and on_predict are all set, so the recorded calls show which path each
  // group took.
  worker->on_batch = [](std::vector<PayloadValue> inputs) -> ModelResult<std::vector<PayloadValue>> {
    return std::vector<PayloadValue>(inputs.size(), f32({0.5f}));
  };
  worker->on_chunk = [](PayloadValue, std::uint32_t h, const mpb::EpisodeInfo&) -> ModelResult<std::optional<PayloadValue>> {
    return std::optional<PayloadValue>{chunk(h)};
  };
  worker->on_predict = [](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> { return f32({0.0f}); };
  ASSERT_TRUE(resolve("one-a", pendulum_route(), 1));
  ASSERT_TRUE(resolve("four", pendulum_route(), 4));
  ASSERT_TRUE(resolve("one-b", pendulum_route(), 1));
  std::vector<ValidatedPredict> groups;
  // Groups: one-a has 2 lanes at horizon 1, four has 1 lane at horizon 4, one-b has 1 lane at
  // horizon 1, a one-b group with no observation, and a group for a route never resolved.
  groups.push_back(pendulum_predict("one-a", 2, "a"));
  groups.push_back(pendulum_predict("four", 1, "f"));
  groups.push_back(pendulum_predict("one-b", 1, "b"));
  auto unprepared = pendulum_predict("one-b", 1, "c");
  unprepared.observation.reset();
  groups.push_back(std::move(unprepared));
  groups.push_back(pendulum_predict("unresolved", 1, "s"));
  auto results = run(engine.grouped_predict(std::move(groups)));
  ASSERT_EQ(results.size(), 5u);
  // The group of the route without an adapter is served during preparation, then one fused
  // batch for horizon 1.
  EXPECT_EQ(worker->calls, (std::vector<std::string>{"spec_less:1", "batch:3", "chunk:4"}));
  ASSERT_TRUE(results[0] && results[1] && results[2] && results[4]);
  EXPECT_EQ(results[0]->first.size(), 2u);
  // Each group gets its own slice of the fused batch: 0.5 maps to 1.0 for one-b.
  EXPECT_EQ(f64s(results[2]->first[0]), std::vector<double>{1.0});
  EXPECT_EQ(results[1]->further_steps.size(), 3u);
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().text(), "observation absent; a predict request must carry an observation");

  // One action too few for the fused bucket: each group gets the failure with its own summary.
  worker->on_batch = [](std::vector<PayloadValue> inputs) -> ModelResult<std::vector<PayloadValue>> {
    // The fused bucket holds 3 lanes, so this returns 2 actions. The count in the error is the
    // bucket's, but the summary's lane count is each group's own (2 and 1).
    return std::vector<PayloadValue>(inputs.size() - 1, f32({0.5f}));
  };
  std::vector<ValidatedPredict> pair;
  pair.push_back(pendulum_predict("one-a", 2, "a"));
  pair.push_back(pendulum_predict("one-b", 1, "b"));
  auto failed = run(engine.grouped_predict(std::move(pair)));
  ASSERT_FALSE(failed[0] || failed[1]);
  EXPECT_EQ(failed[0].error().text(),
            "predict_batch returned 2 actions for 3 lanes\nadapter-assembled model input (per lane): float32[3]; lanes: 2");
  EXPECT_EQ(failed[1].error().text(),
            "predict_batch returned 2 actions for 3 lanes\nadapter-assembled model input (per lane): float32[3]; lanes: 1");
}

TEST_F(EngineTest, GroupedPredictWithoutFusionGoesGroupByGroup) {
  // With fusion off, each group gets its own batch call even when two groups share a route and a
  // horizon.
  worker->fusion = false;
  worker->on_batch = [](std::vector<PayloadValue> inputs) -> ModelResult<std::vector<PayloadValue>> {
    return std::vector<PayloadValue>(inputs.size(), f32({0.5f}));
  };
  ASSERT_TRUE(resolve("a", pendulum_route(), 1));
  std::vector<ValidatedPredict> groups;
  groups.push_back(pendulum_predict("a", 1));
  groups.push_back(pendulum_predict("a", 1, "x"));
  auto results = run(engine.grouped_predict(std::move(groups)));
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(worker->calls, (std::vector<std::string>{"batch:1", "batch:1"}));
}

// A cancelled run stops the engine's calls from inside one: the call running then finishes,
// and no later call of that trip starts, whichever way the trip goes through the model (groups
// one by one, a group's lanes one by one, spec-less groups, a fused bucket); later episode
// ends tell the model nothing, a later configure is refused, and the close still runs.
TEST_F(EngineTest, StoppedCallsStartNothingButTheClose) {
  worker->on_predict = [this](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> {
    // Stopping from inside the first model call lets that call finish and keeps every later call
    // of the trip from starting.
    engine.stop_calls();
    return f32({0.0f});
  };
  ASSERT_TRUE(resolve("a", pendulum_route(), 1));
  std::vector<ValidatedPredict> groups;
  // Route a has 3 lanes here, so lanes x1 and x2, group y and the spec-less group z are all
  // skipped once x0 stops the calls.
  groups.push_back(pendulum_predict("a", 3, "x"));
  groups.push_back(pendulum_predict("a", 1, "y"));
  groups.push_back(pendulum_predict("spec-less", 1, "z"));
  auto results = run(engine.grouped_predict(std::move(groups)));
  EXPECT_EQ(worker->calls, std::vector<std::string>{"predict:x0"});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    // Every skipped group reports an error that begins with the calls-stopped error.
    EXPECT_TRUE(result.error().to_string().starts_with(calls_stopped_error().to_string())) << result.error().to_string();
  }

  worker->on_batch = [](std::vector<PayloadValue> inputs) -> ModelResult<std::vector<PayloadValue>> {
    return std::vector<PayloadValue>(inputs.size(), f32({0.5f}));
  };
  std::vector<ValidatedPredict> fused;
  fused.push_back(pendulum_predict("a", 1, "f"));
  fused.push_back(pendulum_predict("spec-less", 1, "g"));
  fused.push_back(pendulum_predict("spec-less", 1, "h"));
  // A fused bucket and spec-less groups also fail once calls are stopped, and the calls list shows
  // none of them reached the model.
  for (const auto& result : run(engine.grouped_predict(std::move(fused)))) EXPECT_FALSE(result);
  EXPECT_FALSE(run(engine.predict(pendulum_predict("a", 1, "p"))));
  // The episode end succeeds, but no end call reaches the worker.
  EXPECT_TRUE(run(engine.on_episode_end("a", {"x0"})));
  // A new route cannot be configured after the stop, so configure stays at its single call.
  EXPECT_FALSE(resolve("b", pendulum_route(), 1));
  EXPECT_EQ(configure->calls, 1);
  // The close still reaches the worker after the stop.
  ASSERT_TRUE(run(engine.on_close()));
  EXPECT_EQ(worker->calls, (std::vector<std::string>{"predict:x0", "close"}));
}

TEST_F(EngineTest, EpisodeEndStopsAtTheFirstFailureAndCloseKeepsRoutes) {
  worker->on_end = [](std::string_view id) -> ModelResult<void> {
    // Episode b fails, so the ids are ended in the order given and the first failure stops the
    // rest: c is never ended.
    if (id == "b") return std::unexpected(CoreError::internal("ValueError: no b"));
    return {};
  };
  auto ended = run(engine.on_episode_end("unknown", {"a", "b", "c"}));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "internal error: ValueError: no b");
  EXPECT_EQ(worker->calls, (std::vector<std::string>{"end:a", "end:b"}));
  worker->calls.clear();
  // An empty id list sends no end call to the model here.
  ASSERT_TRUE(run(engine.on_episode_end("unknown", {})));
  EXPECT_TRUE(worker->calls.empty());

  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  ASSERT_TRUE(run(engine.on_close()));
  EXPECT_EQ(worker->calls.back(), "close");
  // Closing the model leaves resolved routes in place.
  EXPECT_TRUE(engine.find_route("env"));
}

// Observation encodings that throw while the route's lock is held.
class ThrowingHooks final : public RouteHooks {
 public:
  adapters::NoCustomTransforms inputs;
  struct Hook final : adapters::PayloadHook {
    // Throws while the engine is applying observation encodings, which happens with the route's
    // lock held.
    std::expected<void, std::string> apply(PayloadValue&) override { throw std::runtime_error("hook broke"); }
  } hook;
  adapters::CustomTransformRegistry& custom_inputs() override { return inputs; }
  adapters::PayloadHook& observation_encodings() override { return hook; }
  std::expected<void, std::string> apply_action(PayloadValue&) override { return {}; }
};

TEST_F(EngineTest, FailuresInsideBlockingTasksBecomeInternalErrors) {
  worker->on_predict = [](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> {
    // A throw from the model inside the blocking predict task comes back as an internal error
    // naming the task and the message.
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE(resolve("env", pendulum_route(), 1));
  auto thrown = run(engine.predict(pendulum_predict("env", 1)));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "internal error: predict task panicked: boom");

  auto route = pendulum_route();
  route.hooks = std::make_shared<ThrowingHooks>();
  ASSERT_TRUE(resolve("hooked", std::move(route), 1));
  // The first predict on the hooked route reports the hook's own exception.
  auto broke = run(engine.predict(pendulum_predict("hooked", 1)));
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(), "internal error: predict task panicked: hook broke");
  // The throw left the route's entry poisoned, so every later use of that route fails with this
  // message instead.
  auto poisoned = run(engine.predict(pendulum_predict("hooked", 1)));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "internal error: predict task panicked: route entry poisoned");
  // The other routes and the close still work.
  worker->on_predict = [](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> { return f32({0.0f}); };
  // Poison stays with its route: env still predicts.
  EXPECT_TRUE(run(engine.predict(pendulum_predict("env", 1))));
  // Unfused groups share one pool task: a group that fails there fails alone.
  worker->fusion = false;
  std::vector<ValidatedPredict> groups;
  groups.push_back(pendulum_predict("hooked", 1));
  groups.push_back(pendulum_predict("env", 1, "x"));
  // With fusion off, both groups run in one pool task, yet only the poisoned route's group fails;
  // env's group still succeeds.
  auto grouped = run(engine.grouped_predict(std::move(groups)));
  ASSERT_EQ(grouped.size(), 2u);
  ASSERT_FALSE(grouped[0]);
  EXPECT_EQ(grouped[0].error().message(), "internal error: predict task panicked: route entry poisoned");
  EXPECT_TRUE(grouped[1]);
  // The close reports the poisoned route as an error, but the worker's close has still run.
  auto closed = run(engine.on_close());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "internal error: on_close task panicked: route entry poisoned");
  EXPECT_EQ(worker->calls.back(), "close");
}

}  // namespace
}  // namespace tovrel::model::testing
