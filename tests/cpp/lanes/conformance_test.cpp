// The conformance policy at the endpoints: what each policy does with a soft finding and a
// wrong form, warnings once per (kind, path) in the reply info and the log, and the shared
// reply helpers (counts, info merging, episode conversions).
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "core/env/detail/endpoint_reply_checks.hpp"
#include "lanes/counting_env.hpp"

namespace tovrel::testing {
namespace {

using core::ConformanceChecker;
using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;

// Builds a lane endpoint of `count` walker lanes. Each lane uses NextStep autoreset and an episode
// length of 100, so no lane terminates within the few steps these tests take. Each lane's control
// is appended in lane order, so `controls[i]` drives lane i. The checker is attached after
// creation and so governs every later call.
std::shared_ptr<core::LaneEnv> walker_lanes(std::size_t count, ValidationPolicy policy,
                                            std::vector<std::shared_ptr<CountingControl>>& controls) {
  std::vector<std::unique_ptr<core::ScalarEnv>> environments;
  for (std::size_t lane = 0; lane < count; ++lane) {
    controls.push_back(std::make_shared<CountingControl>());
    environments.push_back(std::make_unique<CountingEnv>(AutoresetMode::NextStep, controls.back(), 100));
  }
  auto endpoint = std::move(*core::LaneEnv::create(std::move(environments)));
  endpoint->attach_checker(std::make_shared<const ConformanceChecker>(policy));
  return endpoint;
}

// Returns the warning list stored under the conformance warning key of a reply's infos. It is
// empty when the reply has no infos or the key is absent.
std::vector<MetadataValue> warnings_of(const std::optional<pb::spaces_v1::MetaMap>& infos) {
  if (!infos) return {};
  Metadata map = wire::meta_map_from_proto(*infos);
  auto found = map.find(core::conformance_warning_key);
  if (found == map.end()) return {};
  return std::get<MetadataValue::List>(found->second.value);
}

// Builds one warning in the shape the endpoint writes: a map of detail, kind and path texts. The
// `attach_conformance_warnings` check below compares against this same shape.
MetadataValue warning_entry(std::string kind, std::string path, std::string detail) {
  return MetadataValue::map(Metadata{{"detail", MetadataValue::text(std::move(detail))},
                                     {"kind", MetadataValue::text(std::move(kind))},
                                     {"path", MetadataValue::text(std::move(path))}});
}

TEST(ConformancePolicy, ReadFromTheEnvironmentTrimmedAndCaseFolded) {
  // The pointer `getenv` returns may be overwritten by the later `setenv` calls, so its text is
  // copied into `restore` before the loop changes the variable.
  const char* saved = std::getenv("TOVREL_VALIDATION_POLICY");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* text;
    ValidationPolicy policy;
  };
  // Case and surrounding spaces are ignored. Unrecognised text such as "yes" and the empty string
  // both fall back to Warn.
  for (const Case& c : {Case{" STRICT ", ValidationPolicy::Strict}, Case{"Off", ValidationPolicy::Off},
                        Case{"warn", ValidationPolicy::Warn}, Case{"yes", ValidationPolicy::Warn},
                        Case{"", ValidationPolicy::Warn}}) {
    ::setenv("TOVREL_VALIDATION_POLICY", c.text, 1);
    // The streamed text names the case that failed.
    EXPECT_EQ(ConformanceChecker::from_env().policy(), c.policy) << '"' << c.text << '"';
  }
  ::unsetenv("TOVREL_VALIDATION_POLICY");
  // An unset variable also yields Warn.
  EXPECT_EQ(ConformanceChecker::from_env().policy(), ValidationPolicy::Warn);
  // The variable is put back only if it was set at the start; otherwise it stays unset, as the
  // line above left it.
  if (saved) ::setenv("TOVREL_VALIDATION_POLICY", restore.c_str(), 1);
}

// A walker pushed past its high bound of 5 on every step, with an action past its own bound.
TEST(ConformancePolicy, WarnReportsEachKindAndPathOnceInTheReplyAndTheLog) {
  // Records warn-level log events for the rest of the test, so the logged warnings can be counted
  // at the end.
  log::CaptureSink capture(log::Level::warn);
  std::vector<std::shared_ptr<CountingControl>> controls;
  auto endpoint = walker_lanes(2, ValidationPolicy::Warn, controls);
  ASSERT_TRUE(run(endpoint->reset(reset_request())).has_value());
  // After an argument-free reset both walkers start at 0. Five steps of +1 bring them to exactly
  // 5, the inclusive high bound, so no step warns yet.
  for (int step = 0; step < 5; ++step) {
    auto reply = run(endpoint->step(step_request({1.0F, 1.0F})));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(warnings_of(reply->reply.infos).empty());
  }
  // Both walkers move to 6.0 and 6.5, above 5, and lane 1's action 1.5 exceeds the action bound of
  // 1. Under Warn the step still succeeds.
  auto crossing = run(endpoint->step(step_request({1.0F, 1.5F})));
  ASSERT_TRUE(crossing.has_value()) << crossing.error().to_string();
  // Both lanes cross together, and the action of lane 1 is out of bounds: one warning per pair,
  // actions first (they are checked before the environment runs).
  EXPECT_EQ(warnings_of(crossing->reply.infos),
            (std::vector<MetadataValue>{
                warning_entry("action", "$", "$: Box value at element 0 out of bounds: above high bound"),
                warning_entry("observation", "$.position",
                              "$.position: Box value at element 0 out of bounds: above high bound")}));
  // Both lanes still break both bounds here, but each (kind, path) pair is reported only once, so
  // this reply carries no warnings.
  auto later = run(endpoint->step(step_request({1.0F, 1.5F})));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(warnings_of(later->reply.infos).empty());

  std::size_t logged = 0;
  // One log line per reported pair, matching the checker's count of 2.
  for (const auto& event : capture.events()) logged += event.message == "value breaks its space" ? 1 : 0;
  EXPECT_EQ(logged, 2U);
  EXPECT_EQ(endpoint->checker().reported_count(), 2U);
}

TEST(ConformancePolicy, OffIsSilentButAWrongFormStillFails) {
  std::vector<std::shared_ptr<CountingControl>> controls;
  auto endpoint = walker_lanes(1, ValidationPolicy::Off, controls);
  ASSERT_TRUE(run(endpoint->reset(reset_request())).has_value());
  // Seven steps of 1.5 break the action bound each time and drive the position to 10.5, yet Off
  // produces no warnings and no failure.
  for (int step = 0; step < 7; ++step) {
    auto reply = run(endpoint->step(step_request({1.5F})));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(warnings_of(reply->reply.infos).empty());
  }
  // A NaN is a wrong form rather than a bound breach. The action of 0 is in bounds, so only the
  // observation can fail, and it fails with a non-recoverable Internal error even under Off.
  controls[0]->nan_observation = true;
  auto nan = run(endpoint->step(step_request({0})));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().code, EnvErrorCode::Internal);
  EXPECT_FALSE(nan.error().is_recoverable);
  EXPECT_EQ(nan.error().message, "$.position: Box value at element 0 is NaN");
}

TEST(ConformancePolicy, StrictRefusesAnOutOfBoundsActionBeforeTheEnvironmentRuns) {
  std::vector<std::shared_ptr<CountingControl>> controls;
  // No reset is sent: the action check fails before either lane is reached. Lane 0's 0.5 passes,
  // lane 1's 1.5 does not, and the path names the lane's action root. Both step counters staying
  // at 0 shows that no environment ran.
  auto endpoint = walker_lanes(2, ValidationPolicy::Strict, controls);
  auto reply = run(endpoint->step(step_request({0.5F, 1.5F})));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), EnvFailure::from_code(EnvErrorCode::InvalidAction,
                                                 "$: Box value at element 0 out of bounds: above high bound"));
  EXPECT_EQ(controls[0]->steps + controls[1]->steps, 0);
}

TEST(ConformancePolicy, MissingOrMiscountedActionsAreTheCallersFault) {
  std::vector<std::shared_ptr<CountingControl>> controls;
  auto endpoint = walker_lanes(4, ValidationPolicy::Warn, controls);
  // A request with no action payload counts as zero actions against four lanes.
  pb::env_v1::StepRequest empty;
  auto missing = run(endpoint->step(empty));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), EnvFailure::from_code(EnvErrorCode::InvalidAction, "expected 4 actions, got 0"));

  // Three actions for four lanes is also the caller's error, and no lane steps.
  auto short_payload = run(endpoint->step(step_request({0, 0, 0})));
  ASSERT_FALSE(short_payload.has_value());
  EXPECT_EQ(short_payload.error().code, EnvErrorCode::InvalidAction);
  EXPECT_EQ(controls[0]->steps, 0);
}

TEST(ReplyChecks, CountsAreCheckedInOrderAgainstTheLanes) {
  const ConformanceChecker checker(ValidationPolicy::Warn);
  // Makes a fresh, consistent four-lane outcome for each call, because `check_step_reply` takes
  // the outcome by move.
  auto outcome = [] {
    core::StepOutcome outcome;
    Walker walker;
    for (int lane = 0; lane < 4; ++lane) outcome.observations.push_back(walker.observation(false));
    outcome.rewards.assign(4, 0.0);
    outcome.terminated.assign(4, false);
    outcome.truncated.assign(4, false);
    return outcome;
  };
  // Observations and terminated flags are both one short, and the error names observations, so
  // observations are checked before terminated flags.
  auto three_observations = outcome();
  three_observations.observations.pop_back();
  three_observations.terminated.pop_back();
  auto failed = core::check_step_reply(checker, walker_observation_space(), std::move(three_observations), 4, {}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EnvFailure::from_code(EnvErrorCode::Internal, "env returned 3 observations for 4 envs"));

  // Each remaining case shortens a single field, so the message names that field.
  auto three_flags = outcome();
  three_flags.terminated.pop_back();
  EXPECT_EQ(core::check_step_reply(checker, walker_observation_space(), std::move(three_flags), 4, {}, {}).error().message,
            "env returned 3 terminated values for 4 envs");
  auto three_rewards = outcome();
  three_rewards.rewards.pop_back();
  EXPECT_EQ(core::check_step_reply(checker, walker_observation_space(), std::move(three_rewards), 4, {}, {}).error().message,
            "env returned 3 rewards values for 4 envs");

  // With all flags false, the terminated mask holds one zero byte per lane, and the reply carries
  // no infos.
  auto fine = core::check_step_reply(checker, walker_observation_space(), outcome(), 4, {}, {2});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->terminated_mask, (wire::ByteVector{0, 0, 0, 0}));
  EXPECT_FALSE(fine->infos.has_value());
}

TEST(ReplyChecks, LaneInfosMergeIntoFinalInfoWithTheirFlags) {
  const Metadata lane_one{{"score", MetadataValue::integer(3)}};
  // A lane with no info becomes an empty map in final_info, and `_final_info` carries the given
  // flags lane by lane.
  auto merged = core::merge_lane_infos({std::nullopt, lane_one, std::nullopt}, std::vector<bool>{false, false, true});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->at("final_info"),
            MetadataValue::list({MetadataValue::map({}), MetadataValue::map(lane_one), MetadataValue::map({})}));
  EXPECT_EQ(merged->at("_final_info"), MetadataValue::list({MetadataValue::boolean(false), MetadataValue::boolean(false),
                                                            MetadataValue::boolean(true)}));
  // All infos absent and no flags yields no infos at all. A single lane with no flags is returned
  // unwrapped, as the lane's own map.
  EXPECT_FALSE(core::merge_lane_infos({std::nullopt, std::nullopt}, std::nullopt).has_value());
  EXPECT_EQ(core::merge_lane_infos({lane_one}, std::nullopt), lane_one);

  std::optional<Metadata> absent;
  // An empty warning list leaves absent infos absent.
  core::attach_conformance_warnings(absent, {});
  EXPECT_FALSE(absent.has_value());
  // An existing value under the warning key is replaced by the warning list, not merged with it.
  std::optional<Metadata> replaced = Metadata{{"tovrel.conformance.warning", MetadataValue::integer(1)}};
  core::attach_conformance_warnings(replaced, {{"observation", "$", "$: bad"}});
  EXPECT_EQ(replaced->at("tovrel.conformance.warning"),
            MetadataValue::list({warning_entry("observation", "$", "$: bad")}));
}

TEST(ReplyChecks, EpisodesCrossTheWireWithClampedLaneAndDerivedDuration) {
  pb::env_v1::EpisodeMetadata wire_episode;
  wire_episode.episode_id = "e-1";
  // The wire index 4294967295 exceeds int32, so it clamps to 2147483647. An end before the start
  // gives a duration of 0 rather than wrapping.
  wire_episode.env_index = 4294967295U;
  wire_episode.start_timestamp_ns = 5'000'000'000;
  wire_episode.end_timestamp_ns = 1'000;
  core::EpisodeRecord record = core::episode_from_wire(wire_episode);
  EXPECT_EQ(record.env_index, 2147483647);
  EXPECT_EQ(record.duration_ms, 0U);

  // The end minus the start is 2,999,999 ns, which truncates to 2 ms.
  wire_episode.end_timestamp_ns = 5'002'999'999;
  wire_episode.final_info = wire::meta_map_to_proto(Metadata{{"k", MetadataValue::text("v")}});
  record = core::episode_from_wire(wire_episode);
  EXPECT_EQ(record.duration_ms, 2U);
  // A negative index clamps to 0 on the wire, while the final info and the timestamps round-trip
  // unchanged.
  record.env_index = -3;
  const pb::env_v1::EpisodeMetadata back = core::episode_to_wire(record);
  EXPECT_EQ(back.env_index, 0U);
  EXPECT_EQ(back.final_info, wire_episode.final_info);
  EXPECT_EQ(back.end_timestamp_ns, wire_episode.end_timestamp_ns);
}

TEST(ReplyChecks, RenderIndexAndReply) {
  // No index gives none and one index passes through, but two indices are refused as Unsupported.
  // A reply without a frame has an unspecified format and no frame.
  EXPECT_EQ(core::render_env_index({}).value(), std::nullopt);
  const std::vector<std::uint32_t> one{3};
  EXPECT_EQ(core::render_env_index(one).value(), std::optional<std::uint32_t>(3));
  const std::vector<std::uint32_t> two{0, 1};
  EXPECT_EQ(core::render_env_index(two).error().code, EnvErrorCode::Unsupported);
  const auto none = core::render_reply(std::nullopt);
  EXPECT_EQ(none.format, pb::env_v1::RenderFormat::RENDER_FORMAT_UNSPECIFIED);
  EXPECT_FALSE(none.frame.has_value());
}

}  // namespace
}  // namespace tovrel::testing
