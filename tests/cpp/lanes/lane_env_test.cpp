// The lane endpoint driven with real lane threads over the counting test environment.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <future>
#include <set>

#include "base/log.hpp"
#include "core/env/detail/endpoint_reply_checks.hpp"
#include "grpc/server/server_queue.hpp"
#include "grpc/stream/completion_tag.hpp"
#include "grpc/transport/transport.hpp"
#include "lanes/counting_env.hpp"
#include "support/eventually.hpp"
#include "support/loop_hold.hpp"
#include "support/process_threads.hpp"

namespace tovrel::testing {
namespace {

using core::LaneEnv;
using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;

// Collects the names of this process's threads that start with "tovrel-lane-" (rfind at position 0
// is a prefix test). A multiset keeps duplicates, so two threads with one name are both counted.
// Each test that counts lane threads reads the whole process.
std::multiset<std::string> lane_thread_names() {
  std::multiset<std::string> names;
  for (auto& thread : process_threads()) {
    if (thread.name.rfind("tovrel-lane-", 0) == 0) names.insert(std::move(thread.name));
  }
  return names;
}

// Keeps a handle on each lane's control after the endpoint has taken ownership of the
// environments, so tests can read counters and plant faults. controls[i] belongs to lane i.
struct Lanes {
  std::vector<std::shared_ptr<CountingControl>> controls;
  std::shared_ptr<LaneEnv> endpoint;

  // Unchecked index: lane must be below controls.size().
  CountingControl& control(std::size_t lane) { return *controls[lane]; }
};

// Builds count CountingEnv lanes, each with its own fresh control, hands them to LaneEnv::create
// and attaches a ConformanceChecker with the given policy. The default episode length of 3 is what
// the episode-end tests count on.
Lanes make_lanes(std::size_t count, AutoresetMode mode = AutoresetMode::NextStep,
                 ValidationPolicy policy = ValidationPolicy::Warn, int episode_length = 3) {
  Lanes lanes;
  std::vector<std::unique_ptr<core::ScalarEnv>> environments;
  for (std::size_t lane = 0; lane < count; ++lane) {
    lanes.controls.push_back(std::make_shared<CountingControl>());
    environments.push_back(std::make_unique<CountingEnv>(mode, lanes.controls.back(), episode_length));
  }
  auto endpoint = LaneEnv::create(std::move(environments));
  EXPECT_TRUE(endpoint.has_value());
  lanes.endpoint = std::move(*endpoint);
  lanes.endpoint->attach_checker(std::make_shared<const core::ConformanceChecker>(policy));
  return lanes;
}

// Decodes the reply's infos into the caller's storage, or clears it when the reply has none, and
// returns that storage. The reference is only valid while storage lives and until the next call
// with it.
const Metadata& info_map(const pb::env_v1::StepResponse& reply, Metadata& storage) {
  storage = reply.infos ? wire::meta_map_from_proto(*reply.infos) : Metadata{};
  return storage;
}

// Covers the lane thread life cycle: threads start named, keep running through close, and end on
// their own once the endpoint is dropped.
TEST(LaneEnvThreads, EachLaneRunsOnItsOwnNamedThreadWhichOutlivesCloseButNotTheEndpoint) {
  // Thread names are read process-wide, so this waits for lane threads from earlier tests to exit
  // before counting.
  ASSERT_TRUE(eventually([] { return lane_thread_names().empty(); }));
  Lanes lanes = make_lanes(4);
  EXPECT_EQ(lanes.endpoint->num_envs(), 4U);
  EXPECT_TRUE(lanes.endpoint->supports_subset());
  // Each thread names itself as it starts.
  const std::multiset<std::string> expected{"tovrel-lane-0", "tovrel-lane-1", "tovrel-lane-2", "tovrel-lane-3"};
  EXPECT_TRUE(eventually([&] { return lane_thread_names() == expected; }));

  // The reset reaches every lane; each control records the name of the thread that ran its
  // command.
  auto reset = run(lanes.endpoint->reset(reset_request()));
  ASSERT_TRUE(reset.has_value()) << reset.error().to_string();
  for (std::size_t lane = 0; lane < 4; ++lane) EXPECT_EQ(lanes.control(lane).thread_name, "tovrel-lane-" + std::to_string(lane));

  // Close calls close once on every environment but ends no thread: all four names are still
  // listed afterwards.
  ASSERT_TRUE(run(lanes.endpoint->close()).has_value());
  for (std::size_t lane = 0; lane < 4; ++lane) EXPECT_EQ(lanes.control(lane).closes, 1);
  EXPECT_EQ(lane_thread_names().size(), 4U);
  // A closed environment still receives commands.
  EXPECT_TRUE(run(lanes.endpoint->step(step_request({0, 0, 0, 0}))).has_value());

  // Dropping the endpoint tells the lanes to end and waits for none of them: lane 2, held while
  // it lets go of its environment, still runs once the drop has returned.
  auto controls = lanes.controls;
  // Lane 2 reads hold_teardown under its control's mutex, so setting it under that mutex blocks
  // lane 2 while it releases its environment, until the promise is set.
  std::promise<void> teardown;
  {
    std::lock_guard lock(lanes.control(2).mutex);
    lanes.control(2).hold_teardown = teardown.get_future().share();
  }
  // The drop runs on another thread so that a drop which blocked on lane 2 shows up as a timeout
  // of wait_for instead of hanging the test.
  auto dropped = std::async(std::launch::async, [endpoint = std::move(lanes.endpoint)]() mutable { endpoint.reset(); });
  const bool returned = dropped.wait_for(eventually_limit) == std::future_status::ready;
  EXPECT_TRUE(returned) << "dropping the endpoint waited for its lanes";
  // Read again until seen: a listing of /proc/self/task can skip a live thread while others
  // in it exit, as lanes 0, 1 and 3 do now.
  EXPECT_TRUE(eventually([] { return lane_thread_names().contains("tovrel-lane-2"); }));
  // Lane 2 is still inside its teardown, so its environment is not yet released.
  EXPECT_FALSE(controls[2]->released.load());
  // Lets lane 2 finish letting go of its environment, after which its thread exits.
  teardown.set_value();
  EXPECT_TRUE(eventually([] { return lane_thread_names().empty(); }));
  // A task that is exiting can already be gone from /proc/self/task listings read under load.
  for (const auto& control : controls) EXPECT_TRUE(eventually([&] { return control->released.load(); }));
}

// 12345 gives the full name "tovrel-lane-12345" (17 characters), but the platform keeps at most 15
// bytes of a thread name: the 12-character prefix plus "123".
TEST(LaneEnvThreads, ThreadNamesAreCutToFifteenBytes) {
  auto control = std::make_shared<CountingControl>();
  auto sender = core::spawn_lane_thread(12345, std::make_unique<CountingEnv>(AutoresetMode::NextStep, control));
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(core::lane_thread_name(12345), "tovrel-lane-12345");
  EXPECT_TRUE(eventually([] { return lane_thread_names().contains("tovrel-lane-123"); }));
  *sender = core::LaneSender();
  EXPECT_TRUE(eventually([&] { return control->released.load(); }));
}

// Construction checks the lane list before any thread starts: none is listed afterwards, and every
// refused environment is released.
TEST(LaneEnvConstruction, RefusesAnEmptyListAndDisagreeingLanesWithoutStartingThreads) {
  auto empty = LaneEnv::create({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "runtime error: LaneEnv needs at least one lane");

  // Later checks expect no lane threads, so earlier ones must be gone first.
  ASSERT_TRUE(eventually([] { return lane_thread_names().empty(); }));
  std::vector<std::shared_ptr<CountingControl>> controls;
  std::vector<std::unique_ptr<core::ScalarEnv>> environments;
  for (int lane = 0; lane < 3; ++lane) {
    controls.push_back(std::make_shared<CountingControl>());
    auto environment = std::make_unique<CountingEnv>(AutoresetMode::NextStep, controls.back());
    // Lane 2 alone gets a different action space (discrete with 4 values), so its contract differs
    // from lane 0's.
    if (lane == 2) environment->mutable_contract().action_space = *SpaceSpec::discrete(4, 0, DType::Int64);
    environments.push_back(std::move(environment));
  }
  auto refused = LaneEnv::create(std::move(environments));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), EnvServeError::Kind::RuntimeError);
  EXPECT_EQ(refused.error().message(),
            "lane 2 disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one endpoint "
            "must be the same make()");
  // The contract mismatch is found before any lane thread is spawned.
  EXPECT_TRUE(lane_thread_names().empty());
  for (const auto& control : controls) EXPECT_TRUE(control->released);
}

// Two NaN values never compare equal, so a contract holding NaN metadata does not even match
// itself. A finite value does match, and any other field that differs, such as render_mode, breaks
// the match.
TEST(LaneEnvConstruction, ContractsWithNaNMetadataNeverMatch) {
  EnvContract left = walker_contract(AutoresetMode::NextStep);
  left.metadata = Metadata{{"fps", MetadataValue::number(std::nan(""))}};
  EXPECT_FALSE(core::contracts_match(left, left));
  left.metadata = Metadata{{"fps", MetadataValue::number(30.0)}};
  EXPECT_TRUE(core::contracts_match(left, left));
  EnvContract right = left;
  right.render_mode = "human";
  EXPECT_FALSE(core::contracts_match(left, right));
}

// One autoreset mode per instance; name becomes the test-name suffix.
struct EpisodeEndCase {
  AutoresetMode mode;
  const char* name;
};

class LaneEnvEpisodeEnds : public ::testing::TestWithParam<EpisodeEndCase> {};

// Two lanes, episodes of three steps: what the fourth step of each lane looks like.
TEST_P(LaneEnvEpisodeEnds, StepsAcrossTheEndOfAnEpisode) {
  const AutoresetMode mode = GetParam().mode;
  Lanes lanes = make_lanes(2, mode);
  // Seeds 4 and 5 go to lanes 0 and 1 by position.
  auto reset = run(lanes.endpoint->reset(reset_request({4, 5})));
  ASSERT_TRUE(reset.has_value());
  auto first = decode_observations(reset->reply.observation, 2);
  EXPECT_FLOAT_EQ(position_of(first[0]), 1.0F);
  EXPECT_FLOAT_EQ(position_of(first[1]), 2.0F);

  // Steps 1 and 2 stay inside the three-step episode, so nothing terminates yet.
  for (int step = 1; step <= 2; ++step) {
    auto reply = run(lanes.endpoint->step(step_request({0.5F, -0.5F})));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->reply.terminated_mask, (wire::ByteVector{0, 0}));
  }
  // The third step ends both episodes. The reward 3.0 equals the step count, as rewards 1.0 and
  // 2.0 do in the subset test.
  auto ending = run(lanes.endpoint->step(step_request({0.5F, -0.5F})));
  ASSERT_TRUE(ending.has_value());
  EXPECT_EQ(ending->reply.rewards, (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(ending->reply.terminated_mask, (wire::ByteVector{1, 1}));
  EXPECT_EQ(ending->reply.truncated_mask, (wire::ByteVector{0, 0}));
  auto ended = decode_observations(ending->reply.observation, 2);
  Metadata infos;
  // SameStep resets in the terminating step itself. The reply's infos carry one "final_info" entry
  // per lane, each with final_steps = 3, and "_final_info" flags which lanes ended.
  if (mode == AutoresetMode::SameStep) {
    // The reset observation comes with the terminating step; the final one's data is in the info.
    EXPECT_EQ(steps_of(ended[0]), 0);
    const auto& merged = info_map(ending->reply, infos);
    const auto& finals = std::get<MetadataValue::List>(merged.at("final_info").value);
    ASSERT_EQ(finals.size(), 2U);
    EXPECT_EQ(std::get<Metadata>(finals[0].value).at("final_steps"), MetadataValue::integer(3));
    EXPECT_EQ(merged.at("_final_info"),
              MetadataValue::list({MetadataValue::boolean(true), MetadataValue::boolean(true)}));
  } else {
    // NextStep and Disabled return the final observation itself. Lane 0 started at 1.0 and moved
    // 0.5 three times: 1.0 + 3 × 0.5 = 2.5.
    EXPECT_EQ(steps_of(ended[0]), 3);
    EXPECT_FLOAT_EQ(position_of(ended[0]), 2.5F);
    EXPECT_FALSE(ending->reply.infos.has_value());
  }

  // This fourth step shows what each mode does once the episode is over.
  auto after = run(lanes.endpoint->step(step_request({0.5F, -0.5F})));
  switch (mode) {
    // Under NextStep the fourth step is the reset: reward 0, step count back to 0, and both
    // "_final_info" flags false.
    case AutoresetMode::NextStep: {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->reply.rewards, (std::vector<double>{0.0, 0.0}));
      EXPECT_EQ(after->reply.terminated_mask, (wire::ByteVector{0, 0}));
      EXPECT_EQ(steps_of(decode_observations(after->reply.observation, 2)[1]), 0);
      const auto& merged = info_map(after->reply, infos);
      EXPECT_EQ(merged.at("_final_info"),
                MetadataValue::list({MetadataValue::boolean(false), MetadataValue::boolean(false)}));
      break;
    }
    // Under SameStep the reset already happened, so this is the first step of a new episode, with
    // reward 1.0.
    case AutoresetMode::SameStep:
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->reply.rewards, (std::vector<double>{1.0, 1.0}));
      break;
    // With autoreset disabled, stepping past the end is a non-recoverable Internal error until an
    // explicit reset, after which stepping works again.
    default:
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().code, EnvErrorCode::Internal);
      EXPECT_FALSE(after.error().is_recoverable);
      EXPECT_EQ(after.error().message, "step after the episode ended; reset first");
      ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
      EXPECT_TRUE(run(lanes.endpoint->step(step_request({0.5F, -0.5F}))).has_value());
  }
}

// The name lambda turns each case's name into the instance suffix, for example
// Modes/LaneEnvEpisodeEnds.StepsAcrossTheEndOfAnEpisode/SameStep.
INSTANTIATE_TEST_SUITE_P(Modes, LaneEnvEpisodeEnds,
                         ::testing::Values(EpisodeEndCase{AutoresetMode::NextStep, "NextStep"},
                                           EpisodeEndCase{AutoresetMode::SameStep, "SameStep"},
                                           EpisodeEndCase{AutoresetMode::Disabled, "Disabled"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A single seed goes to position 0 only; lanes 1–3 get nullopt. The options map is copied to every
// lane.
TEST(LaneEnvOperations, ResetHandsSeedsByPositionAndCopiesOptionsToEveryLane) {
  Lanes lanes = make_lanes(4);
  pb::env_v1::ResetRequest request = reset_request({7});
  request.options = wire::meta_map_to_proto(Metadata{{"level", MetadataValue::integer(2)}});
  auto whole = run(lanes.endpoint->reset(request));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(lanes.control(0).seeds, (std::vector<std::optional<std::int64_t>>{7}));
  for (std::size_t lane = 1; lane < 4; ++lane) {
    EXPECT_EQ(lanes.control(lane).seeds, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
    EXPECT_EQ(lanes.control(lane).options.back(), (Metadata{{"level", MetadataValue::integer(2)}}));
  }
  // Several lanes: each lane's info under "final_info", all flagged on a reset.
  Metadata infos = wire::meta_map_from_proto(*whole->reply.infos);
  EXPECT_EQ(std::get<MetadataValue::List>(infos.at("final_info").value).size(), 4U);

  // With env_indices {2}, position 0 of the seeds refers to lane 2. Only lane 2 gets a second
  // recorded seed; the others keep their single one.
  auto named = run(lanes.endpoint->reset(reset_request({7}, {2})));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(decode_observations(named->reply.observation, 1).size(), 1U);
  EXPECT_EQ(lanes.control(2).seeds.back(), std::optional<std::int64_t>(7));
  for (std::size_t lane : {0U, 1U, 3U}) EXPECT_EQ(lanes.control(lane).seeds.size(), 1U);
  // One lane: its own info, unmerged.
  EXPECT_EQ(wire::meta_map_from_proto(*named->reply.infos), (Metadata{{"seeded", MetadataValue::boolean(true)}}));
}

// Episodes of 10 steps, so none of the steps here ends an episode.
TEST(LaneEnvOperations, SubsetStepFollowsTheNamedOrderAndLeavesOtherLanesAlone) {
  Lanes lanes = make_lanes(4, AutoresetMode::NextStep, ValidationPolicy::Warn, 10);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  // Action 1.0 goes to lane 3 and -1.0 to lane 1, and the observations come back in that named
  // order, not in lane order.
  auto reply = run(lanes.endpoint->step(step_request({1.0F, -1.0F}, {3, 1})));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->reply.env_indices, (std::vector<std::uint32_t>{3, 1}));
  auto observations = decode_observations(reply->reply.observation, 2);
  EXPECT_FLOAT_EQ(position_of(observations[0]), 1.0F);
  EXPECT_FLOAT_EQ(position_of(observations[1]), -1.0F);
  // Lanes that were not named are not stepped at all.
  EXPECT_EQ(lanes.control(0).steps + lanes.control(2).steps, 0);
  EXPECT_EQ(lanes.control(1).steps + lanes.control(3).steps, 2);

  // A step with no env_indices covers every lane, and the reply's env_indices stay empty. Lanes 1
  // and 3 are on their second step (reward 2.0), lanes 0 and 2 on their first (reward 1.0).
  auto all = run(lanes.endpoint->step(step_request({0, 0, 0, 0})));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->reply.env_indices.empty());
  EXPECT_EQ(all->reply.rewards, (std::vector<double>{1.0, 2.0, 1.0, 2.0}));
}

// A render names at most one lane, and that lane renders its sub-environment 0. No indices means
// lane 0, and an index past the lane count is an Internal error.
TEST(LaneEnvOperations, RenderAddressesOneLaneWhichRendersItsOnlySubEnvironment) {
  Lanes lanes = make_lanes(3);
  pb::env_v1::RenderRequest two;
  two.env_indices = {1, 2};
  auto refused = run(lanes.endpoint->render(two));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EnvFailure::from_code(EnvErrorCode::Unsupported,
                                                   "render requests support at most one env_index"));
  // The refused request reached no lane.
  for (std::size_t lane = 0; lane < 3; ++lane) EXPECT_FALSE(lanes.control(lane).last_render_index.has_value());

  pb::env_v1::RenderRequest one;
  one.env_indices = {2};
  auto rendered = run(lanes.endpoint->render(one));
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->reply.format, pb::env_v1::RenderFormat::RENDER_FORMAT_PNG);
  // Lane 2 holds a single environment, so the render is sent to its index 0, on lane 2's own
  // thread.
  EXPECT_EQ(lanes.control(2).last_render_index, std::optional<std::uint32_t>(0));
  EXPECT_EQ(lanes.control(2).thread_name, "tovrel-lane-2");

  auto first = run(lanes.endpoint->render(pb::env_v1::RenderRequest{}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(lanes.control(0).last_render_index, std::optional<std::uint32_t>(0));

  pb::env_v1::RenderRequest beyond;
  beyond.env_indices = {5};
  auto out_of_range = run(lanes.endpoint->render(beyond));
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error(), EnvFailure::from_code(EnvErrorCode::Internal, "lane 5 out of range for 3 lanes"));
}

// Lanes 2 and 3 both fail, and the reply carries lane 2's error, the first failure by position.
// invalid_value maps to a recoverable InvalidAction. The planted failures are one-shot, so the
// next step succeeds.
TEST(LaneEnvFailures, TheFirstFailingPositionIsReportedAfterEveryLaneHasRun) {
  Lanes lanes = make_lanes(4);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  lanes.control(2).fail_next = EnvServeError::invalid_value("lane two refuses");
  lanes.control(3).fail_next = EnvServeError::runtime_error("lane three broke");
  auto reply = run(lanes.endpoint->step(step_request({0, 0, 0, 0})));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), EnvFailure::from_code(EnvErrorCode::InvalidAction, "lane two refuses"));
  EXPECT_TRUE(reply.error().is_recoverable);
  // Lanes 0 and 1 still ran their step despite the failures at higher positions.
  EXPECT_EQ(lanes.control(0).steps + lanes.control(1).steps, 2);
  EXPECT_FALSE(lanes.control(3).fail_next.has_value());  // lane 3 ran its command too

  auto next = run(lanes.endpoint->step(step_request({0, 0, 0, 0})));
  EXPECT_TRUE(next.has_value());
}

// An exception from an environment ends only its lane. That lane's thread logs an error and
// releases its environment; requests that include it fail from then on, while lane 0 alone keeps
// answering.
TEST(LaneEnvFailures, ALaneWhoseEnvironmentThrowsStopsAndTheOthersGoOn) {
  log::CaptureSink capture(log::Level::error);
  Lanes lanes = make_lanes(2);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  lanes.control(1).throw_next = true;
  auto reply = run(lanes.endpoint->step(step_request({0, 0})));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(),
            EnvFailure::from_code(EnvErrorCode::Internal, "lane 1 stopped before answering (its thread panicked?)"));
  EXPECT_TRUE(capture.contains("the lane stops"));
  EXPECT_TRUE(eventually([&] { return lanes.control(1).released.load(); }));

  // Lane 1's channel is now closed, so the send itself fails with the lane number.
  auto again = run(lanes.endpoint->step(step_request({0, 0})));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EnvFailure::from_code(EnvErrorCode::Internal, "lane 1 is no longer running"));
  EXPECT_TRUE(run(lanes.endpoint->step(step_request({0}, {0}))).has_value());
}

// Unlike step, close goes lane by lane and stops at the first failure: lane 0 closed, lane 1
// failed, lane 2 was never asked.
TEST(LaneEnvFailures, CloseStopsAtTheFirstFailingLane) {
  Lanes lanes = make_lanes(3);
  lanes.control(1).fail_next = EnvServeError::runtime_error("cannot close");
  auto closed = run(lanes.endpoint->close());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EnvFailure::from_code(EnvErrorCode::Internal, "cannot close"));
  EXPECT_EQ(lanes.control(0).closes, 1);
  EXPECT_EQ(lanes.control(2).closes, 0);
}

// Dropping the receiver closes the channel, so the send fails with a message naming the lane
// number passed in, here 7.
TEST(LaneEnvFailures, AClosedLaneChannelFailsSendsWithTheLaneNumber) {
  auto [sender, receiver] = async::make_unbounded_channel<core::LaneCommand>();
  receiver = core::LaneReceiver();
  auto sent = core::send_lane_command(sender, core::LaneCloseCommand{}, 7);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "lane 7 is no longer running");
}

// A single-lane reply passes its lane's record through with no skew. Two lanes fold their records
// and report lane_skew_ns. The 15 ms bounds sit well below lane 1's 200 ms delay.
TEST(LaneEnvTimings, OneLaneKeepsItsRecordAndSeveralLanesFoldWithSkew) {
  Lanes lanes = make_lanes(2);
  for (auto& control : lanes.controls) {
    control->reported_decode_ns = 1'000;
    control->reported_encode_ns = 2'000;
  }
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  // Far longer than lane 0's own step can take even on a loaded machine.
  lanes.control(1).delay = std::chrono::milliseconds(200);
  // Only lane 0 is named, so lane 1's delay does not apply here.
  auto single = run(lanes.endpoint->step(step_request({0}, {0})));
  ASSERT_TRUE(single.has_value());
  EXPECT_FALSE(single->timings.lane_skew_ns.has_value());
  EXPECT_GE(single->timings.decode_ns, 1'000U);
  EXPECT_GE(single->timings.encode_ns, 2'000U);

  auto both = run(lanes.endpoint->step(step_request({0, 0})));
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(both->timings.lane_skew_ns.has_value());
  EXPECT_GE(*both->timings.lane_skew_ns, 15'000'000U);
  EXPECT_GE(both->timings.user_ns, 15'000'000U);
  // 1,000 ns from each of the two lanes gives the lower bound of 2,000.
  EXPECT_GE(both->timings.decode_ns, 2'000U);  // both lanes' decode summed, plus the endpoint's own
}

TEST(LaneEnvTimings, ACommandQueuedBehindABusyLaneReportsItsWait) {
  Lanes lanes = make_lanes(1);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  // The second step's command waits in the lane's queue behind the first.
  expect_a_step_behind_a_held_one_to_report_its_wait(*lanes.endpoint, lanes.control(0), step_request({0}, {0}));
}

// Lane conversions of 7 ms + 5 ms = 12 ms exceed the 10 ms environment time. The whole 10 ms then
// counts as user time, and decode and encode keep only the endpoint's own 11 and 13 ns.
TEST(LaneEnvTimings, ConversionsLongerThanTheWallTimeLeaveItAllUserTime) {
  grpc_layer::EndpointTimings lanes;
  lanes.decode_ns = 7'000'000;
  lanes.encode_ns = 5'000'000;
  lanes.queue_ns = 9;
  const auto timings = core::split_stage_timings({.before_ns = 11, .environment_ns = 10'000'000, .after_ns = 13}, lanes);
  EXPECT_EQ(timings.user_ns, 10'000'000U);
  EXPECT_EQ(timings.decode_ns, 11U);
  EXPECT_EQ(timings.encode_ns, 13U);
  EXPECT_EQ(timings.queue_ns, 9U);

  // With 20 ms of environment time, the conversions fit: user is 20 − 7 − 5 = 8 ms, decode is 7 ms
  // + 11 ns, encode is 5 ms + 13 ns. queue_ns passes through unchanged.
  const auto fitting = core::split_stage_timings({.before_ns = 11, .environment_ns = 20'000'000, .after_ns = 13}, lanes);
  EXPECT_EQ(fitting.user_ns, 8'000'000U);
  EXPECT_EQ(fitting.decode_ns, 7'000'011U);
  EXPECT_EQ(fitting.encode_ns, 5'000'013U);
}

// The queue of a started gRPC server with no ports and no services, as a server shares it with
// the lanes it serves; its polling thread ("queue-poller") runs only once started.
struct SharedServerQueue {
  // keep_grpc_running is called before building the server. The builder's completion queue is
  // wrapped in a shared ServerQueue, which the endpoint can also hold.
  SharedServerQueue() {
    grpc_layer::keep_grpc_running();
    ::grpc::ServerBuilder builder;
    auto completion_queue = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    queue = std::make_shared<grpc_layer::ServerQueue>(std::move(completion_queue));
  }
  // Shuts down the server, then the queue. If no test started polling, a polling thread is started
  // here so the shut-down queue is still run by someone before the join.
  ~SharedServerQueue() {
    server->Shutdown();
    queue->shut_down();
    if (!poller.joinable()) start_polling();
    poller.join();
  }
  // The thread names itself "queue-poller", the name probes compare against. The lambda copies the
  // shared_ptr, so the queue lives as long as the thread.
  void start_polling() {
    poller = std::thread([queue = queue] {
      pthread_setname_np(pthread_self(), "queue-poller");
      queue->run_polling_thread();
    });
  }

  std::unique_ptr<::grpc::Server> server;
  std::shared_ptr<grpc_layer::ServerQueue> queue;
  std::thread poller;
};

// A completion due at once that reports the name of the thread it ran on.
struct NamedThreadProbe final : grpc_layer::CompletionTag {
  // Sets the completion callback first, then arms an alarm due now with this object as its tag.
  // Whichever thread is running the queue invokes complete, which records that thread's name.
  explicit NamedThreadProbe(grpc_layer::ServerQueue& queue) {
    complete = [](grpc_layer::CompletionTag* tag, bool) {
      static_cast<NamedThreadProbe*>(tag)->ran_on.set_value(current_thread_name());
    };
    alarm.Set(queue.queue(), gpr_now(GPR_CLOCK_MONOTONIC), static_cast<grpc_layer::CompletionTag*>(this));
  }
  // Can be called once only, since a promise hands out its future once. The probe must outlive its
  // completion, which waiting here ensures unless the 60-second guard fires.
  std::string thread_name() {
    auto future = ran_on.get_future();
    // Guarded, so that a lane that never runs it fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "(not run)";
    return future.get();
  }
  std::promise<std::string> ran_on;
  ::grpc::Alarm alarm;
};

// The lane must have reset before it shares the queue; the probe then runs on the lane itself.
TEST(LaneEnvServerQueue, AnIdleLaneRunsItsServersCompletionsAndGivesTheQueueBackWhileACommandRuns) {
  Lanes lanes = make_lanes(1);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  SharedServerQueue served;
  lanes.endpoint->share_server_queue(served.queue);
  // No polling thread yet: nothing but the idle lane can run it.
  EXPECT_EQ(NamedThreadProbe(*served.queue).thread_name(), "tovrel-lane-0");

  // While the lane runs a command that waits, the polling thread takes the completions.
  served.start_polling();
  // HeldCalls keeps lane 0 inside its step until release, so the probe is sent while the lane is
  // busy.
  HeldCalls held(lanes.control(0));
  auto step = asio::co_spawn(test_loop().executor(), lanes.endpoint->step(step_request({0}, {0})), asio::use_future);
  ASSERT_TRUE(held.call_waiting());
  const std::string while_busy = NamedThreadProbe(*served.queue).thread_name();
  held.release();
  EXPECT_EQ(while_busy, "queue-poller");
  EXPECT_TRUE(step.get().has_value());

  // Idle again, the lane is handed the queue at the polling thread's next completion once it
  // is back waiting for a command (on its own time).
  EXPECT_TRUE(eventually([&] { return NamedThreadProbe(*served.queue).thread_name() == "tovrel-lane-0"; }));
  // The lane ends with its endpoint, long before the queue does.
  lanes.endpoint.reset();
  // Lane threads exit without waiting for the queue, which outlives them in served.
  EXPECT_TRUE(eventually([] { return lane_thread_names().empty(); }));
}

// While one lane runs a long command, the other idle lane drives the queue, so requests for it
// are read at once rather than after that command (there is no polling thread here at all).
TEST(LaneEnvServerQueue, ALaneStartingACommandHandsTheQueueToAnotherIdleLane) {
  // Two lanes and no polling thread: the first probe runs on one of the lanes, whichever is
  // driving the queue.
  Lanes lanes = make_lanes(2);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  SharedServerQueue served;
  lanes.endpoint->share_server_queue(served.queue);
  EXPECT_EQ(NamedThreadProbe(*served.queue).thread_name().rfind("tovrel-lane-", 0), 0U);
  // Held in turn: whichever lane drives when its command comes, the other must take over.
  for (std::uint32_t held : {0U, 1U}) {
    HeldCalls calls(lanes.control(held));
    auto step =
        asio::co_spawn(test_loop().executor(), lanes.endpoint->step(step_request({0.0F}, {held})), asio::use_future);
    ASSERT_TRUE(calls.call_waiting());
    const std::string while_busy = NamedThreadProbe(*served.queue).thread_name();
    calls.release();
    // With lane held busy, only the other lane, numbered 1 − held, can have run the probe.
    EXPECT_EQ(while_busy, "tovrel-lane-" + std::to_string(1 - held));
    EXPECT_TRUE(step.get().has_value());
  }
  // Gives the queue a driver of its own before the lanes that drove it go away with the endpoint.
  served.start_polling();
  lanes.endpoint.reset();
  EXPECT_TRUE(eventually([] { return lane_thread_names().empty(); }));
}

// Single-lane steps sent from another thread while the idle lanes take turns driving the queue:
// a command can come, and run to its end, between a lane taking the queue and its wait there.
TEST(LaneEnvServerQueue, ManySingleLaneStepsWhileIdleLanesDriveTheQueueAllAnswer) {
  // Eight clients, one per lane, each sending 4000 single-lane steps, race the idle lanes'
  // hand-offs of the queue. Every reply that comes back as an error increments failed.
  constexpr std::uint32_t lane_count = 8;
  Lanes lanes = make_lanes(lane_count);
  ASSERT_TRUE(run(lanes.endpoint->reset(reset_request())).has_value());
  SharedServerQueue served;
  served.start_polling();
  lanes.endpoint->share_server_queue(served.queue);
  std::atomic<int> failed{0};
  std::vector<std::future<void>> clients;
  // Everything the coroutine uses is its parameter, so its frame holds its own copies.
  auto client = [](LaneEnv& endpoint, std::atomic<int>& failed,
                   pb::env_v1::StepRequest request) -> asio::awaitable<void> {
    for (int step = 0; step < 4000; ++step) {
      // Back on the loop's thread first: the reply resumed this on the lane's own thread.
      co_await asio::post(test_loop().executor(), asio::use_awaitable);
      auto reply = co_await endpoint.step(request);
      if (!reply) failed.fetch_add(1);
    }
  };
  for (std::uint32_t lane = 0; lane < lane_count; ++lane) {
    clients.push_back(asio::co_spawn(test_loop().executor(),
                                     client(*lanes.endpoint, failed, step_request({0.0F}, {lane})), asio::use_future));
  }
  // Blocks until every client has finished its 4000 steps.
  for (auto& running : clients) running.get();
  EXPECT_EQ(failed.load(), 0);
  // Dropping the endpoint must still end all eight lane threads after this load.
  lanes.endpoint.reset();
  EXPECT_TRUE(eventually([] { return lane_thread_names().empty(); }));
}

}  // namespace
}  // namespace tovrel::testing
