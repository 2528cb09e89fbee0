// Routes run end to end against served walker lanes: seeded episode counts on per-lane groups,
// lockstep autoreset with chunk discards, the runtime's own limits with trial indices,
// observation history, cancellation, the errors that end a route, and the shutdown.
#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "driver/driver_fixture.hpp"
#include "support/eventually.hpp"

namespace tovrel::runtime::testing {
namespace {

using tovrel::AutoresetMode;

// Four served lanes with autoreset disabled each run in their own group. Six seeded episodes over
// four lanes means two lanes run a second episode, and the route stops at six.
TEST_F(RouteTest, PerLaneGroupsRunTheirSeededEpisodesAndStop) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::Disabled);
  auto model = policy();
  auto outcome = run(runner_for(served, model, [](RuntimeSessionSpec& spec) {
    spec.max_episodes = 6;
    spec.episode_seeds = {10, 11, 12, 13, 14, -15};
  }));
  ASSERT_TRUE(outcome) << outcome.error().to_string();

  ASSERT_EQ(outcome->episode_summaries.size(), 6U);
  std::set<std::int64_t> seeds;
  std::set<std::int64_t> numbers;
  for (const EpisodeSummary& summary : outcome->episode_summaries) {
    // value_or(-1) turns a missing seed into -1, which is not among the expected seeds, so a
    // missing seed fails the set comparison.
    seeds.insert(summary.seed.value_or(-1));
    numbers.insert(summary.number);
    EXPECT_EQ(summary.steps, 3U);
    EXPECT_EQ(summary.reward, 6.0);  // the walker pays 1, 2, 3
    EXPECT_TRUE(summary.terminated);
    EXPECT_FALSE(summary.truncated);
    // Trial indices start at base 0, one below the episode number.
    EXPECT_EQ(summary.trial_index, static_cast<std::uint64_t>(summary.number - 1));
  }
  EXPECT_EQ(seeds, (std::set<std::int64_t>{10, 11, 12, 13, 14, -15}));
  EXPECT_EQ(numbers, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6}));
  // Six episodes of three steps each give 18 recorded steps.
  EXPECT_EQ(outcome->steps_recorded, 18);
  EXPECT_EQ(outcome->completions_seen, 6);

  // The environment got exactly those seeds, one reset per episode.
  std::set<std::int64_t> received;
  // Each lane has its own control record; the seeds from all of them together must be exactly the
  // six given.
  for (const auto& control : served.controls) {
    for (const auto& seed : control->seeds) received.insert(seed.value_or(-1));
  }
  EXPECT_EQ(received, seeds);

  // Every predict carried its lanes' seeds; every ended episode was evicted from the model.
  auto calls = model->calls();
  for (const auto& grouped : calls->predicts) {
    for (const auto& group : grouped.groups) {
      ASSERT_EQ(group.episode_info.size(), 1U);
      // value_or(99) makes a group without a seed fail, since 99 is not among the seeds.
      EXPECT_TRUE(seeds.contains(group.episode_info[0].seed.value_or(99)));
      EXPECT_FALSE(group.step.has_value());
    }
  }
  // Counting distinct evicted ids shows that each of the six episodes was evicted, in whatever
  // order.
  EXPECT_EQ(std::set<std::string>(calls->evicted.begin(), calls->evicted.end()).size(), 6U);
  ASSERT_EQ(calls->releases.size(), 1U);
  EXPECT_EQ(calls->releases[0].reason, "completed requested episodes");

  const auto names = hooks->names();
  EXPECT_EQ(names.front(), "session_started");
  EXPECT_EQ(names.back(), "session_ended");
  EXPECT_EQ(hooks->ended_reason(), "completed requested episodes");
  EXPECT_EQ(hooks->count("episode_started"), 6U);
  EXPECT_EQ(hooks->count("episode_completed"), 6U);
  EXPECT_EQ(hooks->count("log"), 4U);  // one per initial reset
  // One transform_action per step: six episodes of three steps.
  EXPECT_EQ(hooks->count("transform_action"), 18U);
  ASSERT_FALSE(hooks->reports().empty());
  EXPECT_TRUE(hooks->reports().back().summary.final);

  // Each op and metric pair below must appear in the final telemetry.
  for (auto [op, metric] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"env.reset", "rpc.total"},
           {"env.step", "rpc.total"},
           {"env.step", "endpoint.total"},
           {"env.step", "request.bytes"},
           {"env.step", "response.bytes"},
           {"model.predict", "rpc.total"},
           {"model.predict", "held.episodes"},
           {"runner.round", "rpc.total"},
           {"runner.transform_action", "rpc.total"},
           {"runner.transform_observation", "rpc.total"}}) {
    EXPECT_TRUE(has_metric(outcome->telemetry, op, metric)) << op << " " << metric;
  }
  for (const MetricSummary& metric : outcome->telemetry.metrics) {
    if (metric.op == "env.step" && metric.metric == "rpc.total") {
      // One rpc.total sample per env.step call, matching the 18 steps.
      EXPECT_EQ(metric.count, 18U);
    }
  }
}

// Two vector lanes under NEXT_STEP autoreset with chunks of five actions; warnings are captured so
// the discard message can be counted.
TEST_F(RouteTest, LockstepAutoresetDiscardsChunksOnceAndFinishesAtItsEpisodeCount) {
  log::CaptureSink sink(log::Level::warn);
  ServedWalkers served(Endpoint::Vector, 2, AutoresetMode::NextStep);
  auto model = policy({.chunk = 5});
  auto outcome = run(runner_for(served, model, [](RuntimeSessionSpec& spec) { spec.max_episodes = 4; }));
  ASSERT_TRUE(outcome) << outcome.error().to_string();

  ASSERT_EQ(outcome->episode_summaries.size(), 4U);
  for (const EpisodeSummary& summary : outcome->episode_summaries) {
    EXPECT_TRUE(summary.terminated);
    EXPECT_FALSE(summary.seed.has_value());
    EXPECT_FALSE(summary.trial_index.has_value());  // no trial indices under autoreset
  }
  const auto started = hooks->started();
  ASSERT_EQ(started.size(), 4U);
  // The first two episodes start from the initial reset; the next two come from the env's own
  // autoreset and are flagged as restarts.
  EXPECT_FALSE(started[0].restart);
  EXPECT_FALSE(started[1].restart);
  EXPECT_TRUE(started[2].restart);
  EXPECT_TRUE(started[3].restart);
  // One grouped predict per chunk: the whole vector in one request of two lanes.
  auto calls = model->calls();
  ASSERT_EQ(calls->predicts.size(), 2U);
  EXPECT_EQ(calls->predicts[0].groups.at(0).episode_info.size(), 2U);
  // The episodes the lanes left were evicted through the overrides.
  EXPECT_EQ(calls->evicted.size(), 4U);

  // The lockstep discard warning must appear exactly once, with num_envs and discarded_frames both
  // 2.
  int discards = 0;
  for (const auto& event : sink.events()) {
    if (event.message.starts_with("a lane's episode ended mid-chunk on a lockstep vector group")) {
      ++discards;
      ASSERT_EQ(event.fields.size(), 2U);
      EXPECT_EQ(event.fields[0].value, "2");  // num_envs
      EXPECT_EQ(event.fields[1].value, "2");  // discarded_frames
    }
  }
  EXPECT_EQ(discards, 1);
}

// The check is only a lower bound: lanes that restart on their own may report more than six
// summaries.
TEST_F(RouteTest, PerLaneAutoresetGroupsFinishAtTheEpisodeCount) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::NextStep);
  auto outcome = run(runner_for(served, policy(), [](RuntimeSessionSpec& spec) { spec.max_episodes = 6; }));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_GE(outcome->episode_summaries.size(), 6U);
}

// One lane with max_episode_steps of 2 cuts each walker episode after two steps, paying 1 + 2 = 3,
// so every episode ends truncated, not terminated.
TEST_F(RouteTest, RuntimeLimitsTruncateAndTrialIndicesReachTheEnvironment) {
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
  auto outcome = run(runner_for(served, policy(), [](RuntimeSessionSpec& spec) {
    spec.max_episodes = 3;
    spec.max_episode_steps = 2;
    spec.trial_index_base = 10;
    // The env contract's metadata names trial_index under the reset-options key; the reset options
    // checked below then carry it.
    pb::spaces_v1::MetaValue declared;
    declared.kind = std::string("trial_index");
    spec.env_contract.spec->metadata.emplace().entries.emplace("tovrel.env.v1.reset_options", declared);
  }));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(outcome->episode_summaries.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const EpisodeSummary& summary = outcome->episode_summaries[i];
    EXPECT_EQ(summary.steps, 2U);
    EXPECT_EQ(summary.reward, 3.0);
    EXPECT_TRUE(summary.truncated);
    EXPECT_FALSE(summary.terminated);
    // An episode the runtime truncated reports no success.
    EXPECT_FALSE(summary.success.has_value());
    EXPECT_EQ(summary.trial_index, 10 + i);
    EXPECT_EQ(summary.number, static_cast<std::int64_t>(i + 1));
  }
  // There is one reset per episode, each with options holding trial_index equal to the base plus
  // the episode's position.
  const auto& options = served.controls[0]->options;
  ASSERT_EQ(options.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(options[i].has_value());
    const auto& value = options[i]->at("trial_index");
    EXPECT_EQ(value, MetadataValue::integer(static_cast<std::int64_t>(10 + i)));
  }
}

// A chunk of two with history enabled. Prefetch is requested, but the captured warning shows it is
// turned off for this route.
TEST_F(RouteTest, HistoryTravelsWithTheNextPredictAndDisablesPrefetch) {
  log::CaptureSink sink(log::Level::warn);
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
  auto model = policy({.chunk = 2, .history = true});
  auto runner = runner_for(served, model, [](RuntimeSessionSpec& spec) { spec.max_episodes = 1; });
  runner.prefetch_lead = 3;
  auto outcome = run(std::move(runner));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(sink.contains("async prefetch is disabled for this route"));

  auto calls = model->calls();
  ASSERT_EQ(calls->predicts.size(), 2U);  // after the reset, then after the chunk's last step
  const auto& first = calls->predicts[0].groups.at(0);
  EXPECT_TRUE(first.history.empty());
  // The first predict comes at step 0 with no history; the second, at step 2, carries the step-1
  // observation.
  EXPECT_EQ(first.step, 0);
  const auto& second = calls->predicts[1].groups.at(0);
  ASSERT_EQ(second.history.size(), 1U);  // the observation between the chunk's two steps
  EXPECT_EQ(second.history[0].step, 1);
  EXPECT_EQ(second.step, 2);
  EXPECT_TRUE(has_metric(outcome->telemetry, "model.predict", "history.rows"));
}

TEST_F(RouteTest, CancellationEndsTheRouteWithTheHostsReasonAndStillShutsDown) {
  log::CaptureSink sink(log::Level::warn);
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
  // The host cancels once the first predict has started: the route is connected, reset and
  // waiting for the model at step 0, however long getting there took.
  std::promise<void> predicting;
  // call_once guards the promise, because calling set_value twice throws if the model starts
  // another predict.
  std::once_flag first_predict;
  auto model = policy({.delay = std::chrono::seconds(5), .started = [&predicting, &first_predict] {
                         std::call_once(first_predict, [&predicting] { predicting.set_value(); });
                       }});
  // keep_connection keeps last_connection available, so its state can be checked after the route
  // ends.
  keep_connection = true;
  auto runner = runner_for(served, model, [](RuntimeSessionSpec& spec) {
    spec.shutdown_timeout = std::chrono::milliseconds(100);
    spec.close_env = true;
  });
  const std::string env_id = runner.spec.env_id;
  CancelToken cancel;
  // The host waits up to 30 s for the first predict, then cancels either way, so the test cannot
  // hang on the token.
  std::thread host([cancel, started = predicting.get_future()]() mutable {
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the route's first predict did not start";
    }
    cancel.notify();
  });
  auto outcome = run(std::move(runner), cancel);
  host.join();
  ASSERT_FALSE(outcome);
  const std::string expected = "route " + env_id + " cancelled at runtime step 0: interrupted by the host (signal)";
  EXPECT_EQ(outcome.error().to_string(), expected);
  // The hooks receive the cancellation as the route's only failure, with the same text.
  EXPECT_EQ(hooks->failures(), std::vector<std::string>{expected});
  // Every telemetry report produced was delivered through on_telemetry.
  EXPECT_EQ(hooks->count("on_telemetry"), hooks->reports().size());
  // The 5 s predict is still running when the route ends, so the model release is skipped, which
  // is why releases stays empty.
  EXPECT_TRUE(sink.contains("grouped predict still in flight at route end; model release skipped"));
  EXPECT_TRUE(model->calls()->releases.empty());
  // close_env: the environment session was still closed. A close that outlasts the shutdown
  // time-out is abandoned, not cancelled: it ends on its own a little later.
  EXPECT_TRUE(tovrel::testing::eventually(
      [&] { return last_connection->state() == grpc_layer::ConnectionState::Closed; }));
  last_connection.reset();
}

// Notification hooks that throw only produce warnings: the route still completes both episodes.
TEST_F(RouteTest, FailingNotificationHooksChangeNothingButTheLog) {
  log::CaptureSink sink(log::Level::warn);
  hooks->fail_notifications = true;
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
  auto outcome = run(runner_for(served, policy(), [](RuntimeSessionSpec& spec) { spec.max_episodes = 2; }));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->episode_summaries.size(), 2U);
  EXPECT_TRUE(sink.contains("runtime hook action_received failed: hook down"));
  EXPECT_TRUE(sink.contains("runtime hook session_ended failed: hook down"));
}

// The route runs on a pool of four loop threads, so its coroutine may resume on different threads;
// every hook-failure warning raised in the loop must still carry the route's span.
TEST_F(RouteTest, TheRouteSpanGoesWithTheRouteToEveryThreadItRunsOn) {
  log::CaptureSink sink(log::Level::warn);
  hooks->fail_notifications = true;
  ServedWalkers served(Endpoint::Lanes, 2, AutoresetMode::Disabled);
  grpc_layer::testing::LoopThread pool(4);  // the route's coroutine resumes on any of these
  auto outcome = pool.run(run_route(runner_for(served, policy(), [](RuntimeSessionSpec& spec) { spec.max_episodes = 4; }),
                                    {}, "interrupted by the host (signal)"));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  // Doubled braces in the format string produce the span's literal braces.
  const std::vector<std::string> route_span{fmt::format(
      "tovrel.route{{session_id=\"{}\" env_id=\"{}\" num_envs=2 lanes=true}}", outcome->session_id, outcome->env_id)};
  std::size_t in_loop = 0;
  for (const log::Event& event : sink.events()) {
    if (!event.message.starts_with("runtime hook action_received failed")) continue;
    ++in_loop;
    EXPECT_EQ(event.spans, route_span);
  }
  // More than four matching warnings shows the check covered many steps, not just the first.
  EXPECT_GT(in_loop, 4U);
}

// One failure scenario: the model's script, an optional arrange step over the spec, walkers and
// hooks, the expected text built from the env id, and the error kind.
struct FailureCase {
  std::string name;
  ScriptedPolicy::Script script;
  std::function<void(RuntimeSessionSpec&, ServedWalkers&, RecordingHooks&)> arrange;
  std::function<std::string(const std::string& env_id)> expected;  // the whole text, or its start
  RuntimeError::Kind kind;
};

TEST_F(RouteTest, ErrorsEndTheRouteWithTheirTextAndTheShutdownStillRuns) {
  using Fault = ScriptedPolicy::Fault;
  const std::vector<FailureCase> cases = {
      {"transform_action", {},
       [](auto&, auto&, RecordingHooks& h) { h.fail_transform_action_at = 3; },
       [](const std::string&) { return std::string("runtime hook failed: no third step"); }, RuntimeError::Kind::Hook},
      {"group error", {.fault = Fault::GroupError}, {},
       [](const std::string&) { return std::string("model endpoint local-model request failed: refused"); },
       RuntimeError::Kind::Model},
      {"model failure", {.fault = Fault::Failure}, {},
       [](const std::string&) { return std::string("model endpoint local-model request failed: engine stopped"); },
       RuntimeError::Kind::Model},
      {"mismatch", {.fault = Fault::Mismatch}, {},
       [](const std::string& env) {
         return "model endpoint local-model returned mismatched route identity for request " + env +
                ":reset_observation:000001";
       },
       RuntimeError::Kind::RouteIdentityMismatch},
      {"no actions", {.fault = Fault::NoActions}, {},
       [](const std::string&) {
         return std::string("protocol error: model endpoint local-model returned a predict response with no actions");
       },
       RuntimeError::Kind::Protocol},
      {"result count", {.fault = Fault::WrongCount}, {},
       [](const std::string&) {
         return std::string("protocol error: model endpoint local-model answered 0 of 1 grouped predicts");
       },
       RuntimeError::Kind::Protocol},
      {"predict time-out", {.delay = std::chrono::seconds(2)},
       [](RuntimeSessionSpec& s, auto&, auto&) { s.predict_timeout = std::chrono::milliseconds(50); },
       [](const std::string& env) {
         return "model.predict timed out on route " + env + " component local-model at runtime step 0 after 50ms";
       },
       RuntimeError::Kind::Timeout},
      {"predict time-out, the model on the route's thread", {.block = std::chrono::milliseconds(300)},
       [](RuntimeSessionSpec& s, auto&, auto&) { s.predict_timeout = std::chrono::milliseconds(50); },
       [](const std::string& env) {
         return "model.predict timed out on route " + env + " component local-model at runtime step 0 after 50ms";
       },
       RuntimeError::Kind::Timeout},
      {"env failure", {},
       [](auto&, ServedWalkers& w, auto&) { w.controls[0]->fail_next = EnvServeError::runtime_error("walker fell"); },
       [](const std::string&) { return std::string("environment env.reset failed at runtime step 0: environment error: "); },
       RuntimeError::Kind::Environment},
      {"step time-out", {},
       [](RuntimeSessionSpec& s, ServedWalkers& w, auto&) {
         s.step_timeout = std::chrono::milliseconds(50);
         w.controls[0]->delay = std::chrono::milliseconds(300);
       },
       [](const std::string& env) {
         return "env.step timed out on route " + env + " component local-env at runtime step 1 after 50ms";
       },
       RuntimeError::Kind::Timeout},
  };
  // Each case gets fresh hooks, walkers and model, so recordings from one case do not mix into the
  // next.
  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.name);
    hooks = std::make_shared<RecordingHooks>();
    ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
    auto model = policy(failure.script);
    auto runner = runner_for(served, model, [&](RuntimeSessionSpec& spec) {
      if (failure.arrange) failure.arrange(spec, served, *hooks);
    });
    const std::string env_id = runner.spec.env_id;
    auto outcome = run(std::move(runner));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), failure.kind);
    // starts_with lets a case give only a fixed prefix, as the env failure case does, where the
    // environment's own message follows.
    EXPECT_TRUE(outcome.error().to_string().starts_with(failure.expected(env_id))) << outcome.error().to_string();
    EXPECT_EQ(hooks->failures(), std::vector<std::string>{outcome.error().to_string()});
    // A failed route never sends session_ended, yet it still ends with a final telemetry report.
    EXPECT_EQ(hooks->count("session_ended"), 0U);
    ASSERT_FALSE(hooks->reports().empty());
    EXPECT_TRUE(hooks->reports().back().summary.final);
    // The model came back from every failed predict, so the route was still released.
    ASSERT_EQ(model->calls()->releases.size(), 1U);
    EXPECT_EQ(model->calls()->releases[0].reason, outcome.error().to_string());
  }
}

// max_episodes of 0 fails validation before anything starts: no hook calls, no release and no
// reset reaching the environment.
TEST_F(RouteTest, AnInvalidSpecStartsNothing) {
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
  auto model = policy();
  auto outcome = run(runner_for(served, model, [](RuntimeSessionSpec& spec) { spec.max_episodes = 0; }));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "invalid runtime session spec: runtime max_episodes must be greater than zero when set");
  EXPECT_TRUE(hooks->names().empty());
  EXPECT_TRUE(model->calls()->releases.empty());
  EXPECT_TRUE(served.controls[0]->seeds.empty());
}

// Runs once without and once with close_env; the debug log records the skipped close only when
// close_env is false.
TEST_F(RouteTest, TheEnvironmentIsClosedOnlyWhenTheSpecAsks) {
  for (bool close_env : {false, true}) {
    log::CaptureSink sink(log::Level::debug);
    ServedWalkers served(Endpoint::Lanes, 2, AutoresetMode::Disabled);
    keep_connection = true;
    auto outcome = run(runner_for(served, policy(), [&](RuntimeSessionSpec& spec) {
      spec.max_episodes = 2;
      spec.close_env = close_env;
    }));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(last_connection->state() == grpc_layer::ConnectionState::Closed, close_env);
    last_connection.reset();
    EXPECT_EQ(sink.contains("skipping environment close for adapter; endpoint remains owned by the run"), !close_env);
  }
}

}  // namespace
}  // namespace tovrel::runtime::testing

namespace tovrel::runtime::testing {
namespace {

// Plans nothing while an environment operation is in flight, so the forced plan of an idle
// route carries every waiting group at once.
class WhenIdle final : public SelectionStrategy {
 public:
  // With nothing in flight, select copies every waiting index from the span into the result.
  std::vector<std::size_t> select(std::span<const std::size_t> waiting, std::size_t env_in_flight) override {
    if (env_in_flight != 0) return {};
    return {waiting.begin(), waiting.end()};
  }
};

// Under WhenIdle the first grouped predict waits until all four initial resets are in, so it holds
// four groups.
TEST_F(RouteTest, ASelectionStrategyShapesTheGroupedPredicts) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::Disabled);
  auto model = policy();
  auto runner = runner_for(served, model, [](RuntimeSessionSpec& spec) { spec.max_episodes = 4; });
  runner.selection_strategy = std::make_shared<WhenIdle>();
  auto outcome = run(std::move(runner));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto calls = model->calls();
  ASSERT_FALSE(calls->predicts.empty());
  EXPECT_EQ(calls->predicts.front().groups.size(), 4U);  // after all four initial resets
  for (const MetricSummary& metric : outcome->telemetry.metrics) {
    if (metric.op == "model.predict" && metric.metric == "group.size") {
      // With at most 101 samples, p99's index ceil(0.99 · (n − 1)) is the last one, so p99 is the
      // largest group size: all four lanes together.
      EXPECT_EQ(metric.p99, 4.0);
    }
  }
  EXPECT_TRUE(has_metric(outcome->telemetry, "model.predict", "group.size"));
}

TEST_F(RouteTest, PrefetchAsksForTheNextChunkWhileTheLastActionsAreSent) {
  // Runs once with prefetch off (lead 0) and once with a lead of 1, to compare how many predicts
  // one three-step episode needs.
  for (std::uint32_t lead : {0U, 1U}) {
    SCOPED_TRACE(lead);
    ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
    auto model = policy({.chunk = 3});
    auto runner = runner_for(served, model, [](RuntimeSessionSpec& spec) { spec.max_episodes = 1; });
    runner.prefetch_lead = lead;
    auto outcome = run(std::move(runner));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->steps_recorded, 3);
    auto calls = model->calls();
    // Without prefetch the one chunk covers the episode; with a lead of 1 the next chunk is
    // asked for from the staged observation once one action is left.
    ASSERT_EQ(calls->predicts.size(), lead == 0 ? 1U : 2U);
    if (lead == 1) {
      // The prefetched predict is built from a step observation, not from the reset observation.
      EXPECT_TRUE(calls->predicts[1].groups.at(0).context->request_id.find(":step_observation:") !=
                  std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tovrel::runtime::testing
