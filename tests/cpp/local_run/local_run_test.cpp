// The local run from an endpoint address to a route outcome: seeds and episode counts through
// the real engine, the lockstep refusal, cancellation by the host, the engine's close hook on
// every path, and the error folding rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/model/local_run/local_run.hpp"
#include "model_engine/engine_fixture.hpp"
#include "remote_env/remote_env_fixture.hpp"

namespace tovrel::model::testing {
namespace {

using core::testing::Endpoint;
using core::testing::ServedWalkers;

// Runs run_local_model from an endpoint address to a route outcome. Each call builds a fresh
// ModelEngine over a shared ScriptedWorker that answers every predict with 0.25 per lane, runs it
// on the retained client loop, and returns either an outcome or a CoreError. closed() holds only
// when the worker's log records exactly one close, which lets each test check the close hook on
// success, on refusal, on cancellation and behind a hanging predict. The last test covers the
// helpers alone: joining run and close results, reading capabilities exactly, and folding runtime
// errors into core errors.
class LocalRunTest : public ::testing::Test {
 protected:
  // A new engine for each call but the same worker, so the call log spans every run of a test
  // unless it is cleared.
  std::expected<runtime::RouteOutcome, CoreError> run(LocalRunOptions options, runtime::CancelToken cancel = {}) {
    auto engine = std::make_shared<ModelEngine>(worker, nullptr, pool.executor());
    return loop.run(run_local_model(engine, std::move(options), std::move(cancel)));
  }
  // True only for exactly one close entry; a missing close and a second close both fail.
  bool closed() {
    std::lock_guard lock(worker->mutex);
    return std::count(worker->calls.begin(), worker->calls.end(), "close") == 1;
  }

  std::shared_ptr<ScriptedWorker> worker = [] {
    auto scripted = std::make_shared<ScriptedWorker>();
    scripted->on_spec_less = [](ValidatedPredict request, std::uint32_t) -> ModelResult<PredictActions> {
      PredictActions actions;
      for (std::size_t lane = 0; lane < request.lanes; ++lane) {
        actions.first.push_back(tovrel::testing::float_box({0.25F}));
      }
      return actions;
    };
    return scripted;
  }();
  async::EventLoop pool{{"local-run-pool", 2}};
  grpc_layer::testing::LoopThread& loop = grpc_layer::testing::retained_client_loop();
};

TEST_F(LocalRunTest, RunsTheSeededEpisodesAndClosesTheEngine) {
  ServedWalkers served(Endpoint::Lanes, 2, AutoresetMode::Disabled);
  // The seeds include a negative value and go into a set, so the three episodes must use 7, -8 and
  // 9 in any order; a summary without a seed reads as 0 and breaks the match.
  auto outcome = run({.endpoint = served.where(), .max_episodes = 3, .seeds = {7, -8, 9}, .close_env = true});
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  std::set<std::int64_t> seeds;
  for (const auto& summary : outcome->episode_summaries) seeds.insert(summary.seed.value_or(0));
  EXPECT_EQ(seeds, (std::set<std::int64_t>{7, -8, 9}));
  EXPECT_TRUE(outcome->session_id.starts_with("local-"));
  EXPECT_TRUE(closed());
}

TEST_F(LocalRunTest, RefusalsAndCancellationStillRunTheCloseHook) {
  {
    // A lockstep vector endpoint with two envs is refused together with execution_horizon 4 before
    // any step, yet the close hook still runs.
    ServedWalkers vector(Endpoint::Vector, 2, AutoresetMode::NextStep);
    auto outcome = run({.endpoint = vector.where(), .execution_horizon = 4});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(),
              "internal error: execution_horizon=4 cannot be combined with a lockstep vector env (num_envs=2): chunk "
              "replay is whole-batch, so one lane's episode end discards every lane's buffered frames. Use "
              "num_envs=1, a lane endpoint, or execution_horizon=1.");
    EXPECT_TRUE(closed());
  }
  // Cleared between blocks so that closed() counts only the next run's close.
  worker->calls.clear();
  {
    ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
    // max_episodes of 0 fails session-spec validation before the run starts.
    auto outcome = run({.endpoint = served.where(), .max_episodes = 0});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(),
              "internal error: invalid runtime session spec: runtime max_episodes must be greater than zero when set");
    EXPECT_TRUE(closed());
  }
  worker->calls.clear();
  {
    ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
    runtime::CancelToken cancel;
    // Cancelling before the run starts ends it at runtime step 0.
    cancel.notify();
    auto outcome = run({.endpoint = served.where()}, cancel);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().to_string().ends_with("cancelled at runtime step 0: interrupted by the host (signal)"));
    EXPECT_TRUE(closed());
  }
}

// A cancelled run whose predict hangs waits for it only until it has run for the predict
// time-out; the close follows once the predict returns, and `closed` is raised then.
TEST_F(LocalRunTest, ACancelledRunWaitsForAHangingPredictOnlyUntilItsTimeout) {
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::Disabled);
  ::setenv("TOVREL_PREDICT_TIMEOUT_SECONDS", "0.2", 1);
  // started tells the interrupting thread that the predict is inside the worker; release lets the
  // test free that predict later.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Spins until released, running well past the 0.2 second predict time-out set above.
  worker->on_spec_less = [started, release](ValidatedPredict request, std::uint32_t) -> ModelResult<PredictActions> {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return PredictActions{{tovrel::testing::float_box({0.25F})}, {}};
  };
  runtime::CancelToken cancel;
  // Cancels only once the predict has begun, so the run is interrupted in the middle of a predict.
  std::thread interrupting([&] {
    while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.notify();
  });
  LocalRunOptions options{.endpoint = served.where()};
  // A handle to the run's close notification, taken before options is moved, so the test can watch
  // it after the run returns.
  async::Notification raised_on_close = options.closed;
  auto outcome = run(std::move(options), cancel);
  interrupting.join();
  ::unsetenv("TOVREL_PREDICT_TIMEOUT_SECONDS");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().to_string().ends_with("interrupted by the host (signal)")) << outcome.error().to_string();
  // The run has returned while the predict still hangs, so neither the close hook nor the
  // notification has fired yet.
  EXPECT_FALSE(raised_on_close.is_notified());
  EXPECT_FALSE(closed());

  release->store(true);
  // Polls in 1 ms sleeps, up to 10000 times, for the close that follows the released predict.
  for (int i = 0; i < 10000 && !raised_on_close.is_notified(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(raised_on_close.is_notified());
  EXPECT_TRUE(closed());
}

TEST(LocalRunErrors, CloseResultsJoinAndCapabilitiesReadExactly) {
  const auto run_error = CoreError::internal("route failed");
  const auto close_error = CoreError::model("close broke", false);
  // With no close error the run's result stands; a close error alone fails a successful run; a run
  // error alone is kept unchanged; both together fold into one internal error naming the context,
  // the run error and then the close error, joined by a semicolon.
  EXPECT_TRUE(join_close_result<runtime::RouteOutcome>(runtime::RouteOutcome{}, {}, "ctx"));
  EXPECT_EQ(join_close_result<runtime::RouteOutcome>(runtime::RouteOutcome{}, std::unexpected(close_error), "ctx").error(), close_error);
  EXPECT_EQ(join_close_result<runtime::RouteOutcome>(std::unexpected(run_error), {}, "ctx").error(), run_error);
  EXPECT_EQ(join_close_result<runtime::RouteOutcome>(std::unexpected(run_error), std::unexpected(close_error), "local model run failed")
                .error()
                .to_string(),
            "internal error: local model run failed: internal error: route failed; close hook failed: model error: "
            "close broke");

  // Only the exact string true counts: a different case or a trailing space reads false, and so
  // does a missing key.
  EXPECT_TRUE(capability_is_true({{"subset_step", "true"}}, "subset_step"));
  EXPECT_FALSE(capability_is_true({{"subset_step", "True"}}, "subset_step"));
  EXPECT_FALSE(capability_is_true({{"subset_step", "true "}}, "subset_step"));
  EXPECT_FALSE(capability_is_true({}, "subset_step"));

  using runtime::RuntimeError;
  // A runtime timeout becomes a core timeout that keeps only its duration and the operation name.
  EXPECT_EQ(runtime_error_to_core(RuntimeError(RuntimeError::Timeout{"env.step", "e", "local-env", 2,
                                                                     std::chrono::seconds(3)})),
            CoreError::timeout(std::chrono::seconds(3), "env.step"));
  EXPECT_EQ(runtime_error_to_core(RuntimeError::hook("x")).to_string(), "internal error: runtime hook failed: x");
  const auto model_source = CoreError::model("diverged", true);
  // A model runtime error gives back its source core error unchanged.
  EXPECT_EQ(runtime_error_to_core(RuntimeError(RuntimeError::Model{"local-model", "t", model_source, true})),
            model_source);
  // A closed connection becomes a Connection core error whose text names the operation and the
  // step.
  auto env = runtime_error_to_core(RuntimeError(core::env_failure_from_grpc(
      "env.step", 0, true, grpc_layer::GrpcError(grpc_layer::TransportError::connection_closed()))));
  EXPECT_EQ(env.kind(), CoreError::Kind::Connection);
  EXPECT_TRUE(env.to_string().find("environment env.step failed at runtime step 0") != std::string::npos);
  // A cause of another kind: an environment error with code Unsupported and the run's flag.
  for (const bool recoverable : {true, false}) {
    auto other = runtime_error_to_core(RuntimeError(core::env_failure_from_grpc(
        "env.step", 4, recoverable, grpc_layer::GrpcError(grpc_layer::ProtocolError::decode_error("bad frame")))));
    ASSERT_EQ(other.kind(), CoreError::Kind::Environment);
    EXPECT_EQ(other.environment_error().code, grpc_layer::EnvironmentErrorCode::Unsupported);
    EXPECT_EQ(other.environment_error().is_recoverable, recoverable);
    EXPECT_TRUE(other.to_string().starts_with("environment error: [UNSUPPORTED] environment env.step failed"))
        << other.to_string();
  }
}

}  // namespace
}  // namespace tovrel::model::testing
