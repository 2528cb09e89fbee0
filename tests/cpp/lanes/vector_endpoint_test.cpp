// The vector endpoint over the counting test environment stepped as one vector.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "core/env/endpoints.hpp"
#include "lanes/counting_env.hpp"
#include "support/loop_hold.hpp"

namespace tovrel::testing {
namespace {

using core::VectorEndpoint;
using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;

// Tests a VectorEndpoint over one CountingVectorEnv stepped as a single batch: its properties, the
// requests it refuses before the environment sees them, episode ends, reply-count checks, partial
// reset, render, failure mapping, the lock it holds around each environment call, and how call
// timings are split. make_vector builds the environment, keeps a raw pointer to it, and hands
// ownership to the endpoint together with a Warn conformance checker. Tests arm faults and read
// counters through the shared control or the raw pointer. Most calls run to completion with run;
// the close test instead holds a step inside the environment while a close is queued behind it.
struct Vector {
  std::shared_ptr<CountingControl> control = std::make_shared<CountingControl>();
  CountingVectorEnv* environment = nullptr;  // owned by the endpoint
  std::shared_ptr<VectorEndpoint> endpoint;
};

// The raw pointer is taken before the unique_ptr moves into the endpoint, so tests can still reach
// the environment the endpoint owns; the autoreset mode defaults to NextStep.
Vector make_vector(std::uint32_t num_envs, AutoresetMode mode = AutoresetMode::NextStep) {
  Vector vector;
  auto environment = std::make_unique<CountingVectorEnv>(num_envs, mode, vector.control);
  vector.environment = environment.get();
  vector.endpoint = std::make_shared<VectorEndpoint>(
      std::move(environment), std::make_shared<const core::ConformanceChecker>(ValidationPolicy::Warn));
  return vector;
}

TEST(VectorEndpoint, PropertiesComeFromTheEnvironment) {
  Vector vector = make_vector(8);
  EXPECT_EQ(vector.endpoint->num_envs(), 8U);
  // The endpoint reports that it cannot step a subset, and the environment supplies the contract
  // id.
  EXPECT_FALSE(vector.endpoint->supports_subset());
  EXPECT_EQ(vector.endpoint->contract().id, "Walker-v0");
}

TEST(VectorEndpoint, RefusedStepsNeverReachTheEnvironment) {
  Vector vector = make_vector(8);
  // Naming lane 0 is refused as Unsupported and recoverable, with the shared lockstep message.
  auto named = run(vector.endpoint->step(step_request({0}, {0})));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error(), EnvFailure::from_code(EnvErrorCode::Unsupported, std::string(core::lockstep_step_message)));
  EXPECT_TRUE(named.error().is_recoverable);

  // Seven actions for eight envs is an InvalidAction; the steps counter still reading 0 shows that
  // neither refusal reached the environment.
  auto seven = run(vector.endpoint->step(step_request({0, 0, 0, 0, 0, 0, 0})));
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().code, EnvErrorCode::InvalidAction);
  EXPECT_EQ(vector.control->steps, 0);
}

TEST(VectorEndpoint, StepsAcrossEpisodeEndsAndChecksReplyCounts) {
  // With SameStep autoreset on two envs, two steps and then a third terminate both, and that same
  // reply already carries the reset observation, with a step count of 0.
  Vector vector = make_vector(2, AutoresetMode::SameStep);
  auto reset = run(vector.endpoint->reset(reset_request({4, 5})));
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(vector.control->seeds, (std::vector<std::optional<std::int64_t>>{4, 5}));
  for (int step = 0; step < 2; ++step) ASSERT_TRUE(run(vector.endpoint->step(step_request({0.5F, 0.5F}))).has_value());
  auto ending = run(vector.endpoint->step(step_request({0.5F, 0.5F})));
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->reply.terminated_mask, (wire::ByteVector{1, 1}));
  EXPECT_EQ(steps_of(decode_observations(ending->reply.observation, 2)[0]), 0);  // reset in the same step
  // A whole-vector reply names no lanes, so env_indices stays empty.
  EXPECT_TRUE(ending->reply.env_indices.empty());

  // The environment now returns 1 terminated value for 2 envs, and the endpoint turns the count
  // mismatch into an Internal failure instead of passing the short reply on.
  vector.environment->drop_last_terminated = true;
  auto short_reply = run(vector.endpoint->step(step_request({0, 0})));
  ASSERT_FALSE(short_reply.has_value());
  EXPECT_EQ(short_reply.error(),
            EnvFailure::from_code(EnvErrorCode::Internal, "env returned 1 terminated values for 2 envs"));
}

TEST(VectorEndpoint, ResetNamingLanesGoesThroughTheDefaultSubsetResetWhichRefusesIt) {
  Vector vector = make_vector(4);
  auto whole = run(vector.endpoint->reset(reset_request()));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(decode_observations(whole->reply.observation, 4).size(), 4U);

  // Naming lanes 1 and 3 goes to the default subset reset, which fails as Internal; only the first
  // 70 characters of its message are pinned, with the list formatted as [1, 3].
  auto named = run(vector.endpoint->reset(reset_request({}, {1, 3})));
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().code, EnvErrorCode::Internal);
  EXPECT_EQ(named.error().message, core::partial_reset_unsupported_message({1, 3}));
  EXPECT_EQ(named.error().message.substr(0, 70),
            "partial reset of sub-envs [1, 3] is not supported by this environment.");
}

TEST(VectorEndpoint, RenderPassesNoIndexOrTheOneNamed) {
  Vector vector = make_vector(4);
  // An empty render request passes no index to the environment and returns no frame, with an
  // unspecified format.
  auto whole = run(vector.endpoint->render(pb::env_v1::RenderRequest{}));
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(vector.control->last_render_index.has_value());
  EXPECT_FALSE(whole->reply.frame.has_value());
  EXPECT_EQ(whole->reply.format, pb::env_v1::RenderFormat::RENDER_FORMAT_UNSPECIFIED);

  pb::env_v1::RenderRequest one;
  one.env_indices = {2};
  // A single named lane is passed through as index 2 and returns a PNG; naming two lanes is
  // refused as Unsupported.
  auto lane = run(vector.endpoint->render(one));
  ASSERT_TRUE(lane.has_value());
  EXPECT_EQ(vector.control->last_render_index, std::optional<std::uint32_t>(2));
  EXPECT_EQ(lane->reply.format, pb::env_v1::RenderFormat::RENDER_FORMAT_PNG);

  pb::env_v1::RenderRequest two;
  two.env_indices = {0, 1};
  EXPECT_EQ(run(vector.endpoint->render(two)).error().code, EnvErrorCode::Unsupported);
}

TEST(VectorEndpoint, EnvironmentFailuresMapByKind) {
  Vector vector = make_vector(2);
  // Each armed failure surfaces on the next environment call: invalid_space maps to InvalidAction
  // and runtime_error to Internal, each keeping its message.
  vector.control->fail_next = EnvServeError::invalid_space("bad space");
  EXPECT_EQ(run(vector.endpoint->reset(reset_request())).error(),
            EnvFailure::from_code(EnvErrorCode::InvalidAction, "bad space"));
  vector.control->fail_next = EnvServeError::runtime_error("boom");
  EXPECT_EQ(run(vector.endpoint->render(pb::env_v1::RenderRequest{})).error(),
            EnvFailure::from_code(EnvErrorCode::Internal, "boom"));
  // The lock was released on failure.
  EXPECT_TRUE(run(vector.endpoint->reset(reset_request())).has_value());
}

TEST(VectorEndpoint, CloseWaitsForTheStepHoldingTheLock) {
  Vector vector = make_vector(2);
  ASSERT_TRUE(run(vector.endpoint->reset(reset_request())).has_value());
  // HeldCalls parks the next environment call, so the step below stays inside the environment
  // holding the endpoint lock until release.
  HeldCalls held(*vector.control);
  auto step = asio::co_spawn(test_loop().executor(), vector.endpoint->step(step_request({0, 0})), asio::use_future);
  ASSERT_TRUE(held.call_waiting());
  // The close asks for the lock before its first wait: once its strand has run what was queued
  // on it, it waits for the step inside the environment.
  auto strand = asio::make_strand(test_loop().executor());
  auto closing = asio::co_spawn(strand, vector.endpoint->close(), asio::use_future);
  ASSERT_TRUE(wait_for_queued(strand));
  // Releasing the step lets it finish and free the lock; only then does the close reach the
  // environment, as steps_at_close of 1 confirms.
  held.release();
  auto closed = closing.get();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(vector.control->closes, 1);
  EXPECT_EQ(vector.control->steps_at_close, 1);  // the step's environment call had ended
  // The held step still succeeds even though a close was waiting behind it.
  EXPECT_TRUE(step.get().has_value());
}

TEST(VectorEndpoint, QueueTimeIsTheWaitForTheLock) {
  // A single env, so both steps contend for the one lock; the helper holds the first step and
  // checks that the second reports its wait as queue time.
  Vector vector = make_vector(1);
  ASSERT_TRUE(run(vector.endpoint->reset(reset_request())).has_value());
  // The second step waits for the lock the first holds.
  expect_a_step_behind_a_held_one_to_report_its_wait(*vector.endpoint, *vector.control, step_request({0}));
}

TEST(VectorEndpoint, ConversionTimesLargerThanTheCallLeaveItAllUserTime) {
  Vector vector = make_vector(2);
  // Reported conversion times of one second each exceed the whole call, and the endpoint does not
  // take them at face value: each stays below a second and user time stays positive.
  vector.control->reported_decode_ns = 1'000'000'000;
  vector.control->reported_encode_ns = 1'000'000'000;
  auto reset = run(vector.endpoint->reset(reset_request()));
  ASSERT_TRUE(reset.has_value());
  EXPECT_LT(reset->timings.decode_ns, 1'000'000'000U);
  EXPECT_LT(reset->timings.encode_ns, 1'000'000'000U);
  EXPECT_GT(reset->timings.user_ns, 0U);

  // With 1 and 2 ns reported and a 5 ms delay inside the call, decode and encode keep at least
  // their reported values and user time is at least 4 ms, a margin under the delay; a vector reply
  // carries no lane skew.
  vector.control->reported_decode_ns = 1;
  vector.control->reported_encode_ns = 2;
  vector.control->delay = std::chrono::milliseconds(5);
  auto step = run(vector.endpoint->step(step_request({0, 0})));
  ASSERT_TRUE(step.has_value());
  EXPECT_GE(step->timings.decode_ns, 1U);
  EXPECT_GE(step->timings.encode_ns, 2U);
  EXPECT_GE(step->timings.user_ns, 4'000'000U);
  EXPECT_FALSE(step->timings.lane_skew_ns.has_value());
}

}  // namespace
}  // namespace tovrel::testing
