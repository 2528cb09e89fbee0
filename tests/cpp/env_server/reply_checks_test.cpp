// Lane-list checks before the endpoint is called, step-result checks against the stepped
// lanes and NEXT_STEP bookkeeping, the assembly of completed episodes with final infos, and
// the token comparison.
#include <gtest/gtest.h>

#include <cmath>

#include "grpc/env/server/detail/reply_checks.hpp"
#include "grpc/pending/token_check.hpp"

namespace tovrel::grpc_layer {
namespace {

using pb::env_v1::StepResponse;
using pb::spaces_v1::MetaList;
using pb::spaces_v1::MetaMap;
using pb::spaces_v1::MetaValue;

// Builders for the MetaValue and MetaMap shapes that the final-info tests use as infos; map_of
// makes a map with a single entry.
MetaValue boolean(bool value) { return MetaValue{value}; }
MetaValue number(std::int64_t value) { return MetaValue{value}; }
MetaMap map_of(std::string key, MetaValue value) {
  MetaMap map;
  map.entries.emplace(std::move(key), std::move(value));
  return map;
}

// check_partial_reset returns the first problem as a message, or nullopt when there is none. Every
// case uses num_envs 4, so index 5 is out of range.
TEST(CheckPartialReset, RefusesInOrderWithTheFirstProblem) {
  struct Case {
    std::vector<std::uint32_t> lanes;
    std::vector<std::int64_t> seeds;
    std::vector<std::string> ids;
    std::optional<std::string> expected;
  };
  // Empty seeds or ids mean none were given and pass; otherwise their lengths must equal the lane
  // list's length.
  const std::vector<Case> cases = {
      {{0, 1}, {}, {}, std::nullopt},
      {{0, 1}, {5, 6}, {"a", "b"}, std::nullopt},
      {{2, 2}, {}, {}, "partial reset: duplicate env_index 2"},
      {{5}, {}, {}, "partial reset: env_index 5 out of range for num_envs 4"},
      {{0, 1},
       {9},
       {},
       "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per reset lane, or "
       "none)"},
      {{0, 1},
       {},
       {"x", "y", "z"},
       "partial reset: episode_ids length 3 does not match env_indices length 2 (provide one episode id per reset "
       "lane, or none)"},
      // Seeds are checked before the lanes themselves.
      {{9, 9}, {1}, {}, "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per "
                        "reset lane, or none)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_partial_reset(true, c.lanes, c.seeds, c.ids, 4), c.expected);
  }
  // With the first argument false the lane list is not checked, so the duplicate, out-of-range
  // index 9 passes.
  EXPECT_EQ(check_partial_reset(false, std::vector<std::uint32_t>{9, 9}, {}, {}, 4), std::nullopt);
}

// The fixture steps all four lanes 0 to 3 against a fresh tracker. failure returns "" when the
// check passes; otherwise it returns the message and asserts that every refusal is a
// non-recoverable Internal error.
class StepChecks : public ::testing::Test {
 protected:
  EpisodeTracker tracker;
  std::vector<std::uint32_t> lanes{0, 1, 2, 3};

  // The truncated mask defaults to empty, which the checks accept as not reported.
  static StepResponse reply(std::vector<double> rewards, std::vector<std::uint8_t> terminated,
                            std::vector<std::uint8_t> truncated = {}) {
    StepResponse response;
    response.rewards = std::move(rewards);
    response.terminated_mask = std::move(terminated);
    response.truncated_mask = std::move(truncated);
    return response;
  }
  std::string failure(const StepResponse& response, bool next_step) {
    auto checked = validate_step_result(response, lanes, next_step, tracker);
    if (checked) return "";
    EXPECT_EQ(checked.error().code, EnvErrorCode::Internal);
    EXPECT_FALSE(checked.error().is_recoverable);
    return checked.error().message;
  }
};

// Each per-lane vector is checked on its own and must be empty or hold exactly 4 entries. When
// both rewards and terminated_mask are wrong, the rewards message is the one returned, so rewards
// are checked first.
TEST_F(StepChecks, PerLaneVectorsMustBeEmptyOrOnePerLane) {
  EXPECT_EQ(failure(reply({}, {}), false), "");
  EXPECT_EQ(failure(reply({1, 2, 3, 4}, {0, 0, 1, 0}, {0, 0, 0, 0}), false), "");
  EXPECT_EQ(failure(reply({1, 2, 3, 4}, {0, 0}), false),
            "StepResponse.terminated_mask has length 2, which is neither empty nor the env's lane count 4; a "
            "partial per-lane vector would silently mask lanes");
  EXPECT_EQ(failure(reply({1}, {0, 0}), false),
            "StepResponse.rewards has length 1, which is neither empty nor the env's lane count 4; a partial "
            "per-lane vector would silently mask lanes");
  EXPECT_NE(failure(reply({}, {}, {1, 1, 1, 1, 1}), false).find("truncated_mask has length 5"), std::string::npos);
}

// Lanes 0, 2 and 3 have open episodes and lane 1 awaits autoreset, so under NEXT_STEP lane 1's
// step is its fresh observation. Its reward must be exactly 0 and it must not be terminal; rewards
// of 1 on the open lanes are fine.
TEST_F(StepChecks, NextStepLaneAfterCompletionMustDeliverAQuietAutoresetObservation) {
  for (std::uint32_t lane : {0u, 2u, 3u}) tracker.begin_episode(lane, std::nullopt, "");
  tracker.pending_autoreset().insert(1);
  EXPECT_EQ(failure(reply({1, 0, 1, 1}, {}), true), "");
  EXPECT_EQ(failure(reply({1, 0.5, 1, 1}, {}), true),
            "NEXT_STEP lane 1 carried a non-zero reward (0.5) on its autoreset observation; the fresh observation "
            "after a completion must carry reward 0");
  // NaN does not compare equal to zero, so it is refused and printed as NaN in the message.
  EXPECT_NE(failure(reply({0, std::nan(""), 0, 0}, {}), true).find("non-zero reward (NaN)"), std::string::npos);
  // A truncation on the pending lane is refused as a terminal step in the same way.
  EXPECT_EQ(failure(reply({}, {}, {0, 1, 0, 0}), true),
            "NEXT_STEP lane 1 reported a terminal step where its autoreset observation was expected; after a "
            "completion the env must deliver one fresh (non-terminal) observation");
  // The same result without NEXT_STEP is not checked against the tracker.
  EXPECT_EQ(failure(reply({1, 0.5, 1, 1}, {}), false), "");
}

// Lane 2 has neither an open episode nor a pending autoreset, so under NEXT_STEP its step is
// refused. Without NEXT_STEP the same reply passes.
TEST_F(StepChecks, NextStepRefusesALaneThatWasNeverReset) {
  for (std::uint32_t lane : {0u, 1u, 3u}) tracker.begin_episode(lane, std::nullopt, "");
  EXPECT_EQ(failure(reply({}, {}), true),
            "NEXT_STEP lane 2 was stepped with no active episode and no pending autoreset; reset the lane before "
            "stepping it, and the env may only autoreset the step after a completion");
  EXPECT_EQ(failure(reply({}, {}), false), "");
}

// The second reset on lane 0 interrupted old-0. The stepped order 1, 0, 2 maps reward 2.0 to lane
// 1, 0.5 to lane 0 and 0.0 to lane 2, and lane 0 terminates after one step.
TEST_F(StepChecks, AssemblyCompletesEpisodesAndBeginsNextStepAutoresets) {
  tracker.begin_episode(0, 11, "old-0");
  tracker.begin_episode(0, 11, "zero");  // interrupts old-0
  tracker.begin_episode(1, std::nullopt, "one");
  tracker.pending_autoreset().insert(2);
  std::vector<std::uint32_t> stepped{1, 0, 2};
  auto response = reply({2.0, 0.5, 0.0}, {0, 1, 0});
  response.completed_episodes.push_back({});  // the endpoint's own entries are replaced
  std::vector<std::string> ids{"", "", "fresh-2"};
  // Validation runs before assembly, which is the step that changes the tracker.
  ASSERT_TRUE(validate_step_result(response, stepped, true, tracker));
  assemble_step_response(response, stepped, true, ids, tracker);

  // completed_episodes is rebuilt: the interrupted old-0 comes first, then lane 0's completion,
  // and the endpoint's placeholder entry is gone.
  ASSERT_EQ(response.completed_episodes.size(), 2u);
  EXPECT_EQ(response.completed_episodes[0].episode_id, "old-0");
  const auto& zero = response.completed_episodes[1];
  EXPECT_EQ(zero.episode_id, "zero");
  EXPECT_EQ(zero.seed, 11);
  EXPECT_TRUE(zero.terminated);
  EXPECT_EQ(zero.step_count, 1);
  EXPECT_EQ(zero.cumulative_reward, 0.5);
  // Under NEXT_STEP the completed lane moves to pending autoreset instead of staying idle.
  EXPECT_TRUE(tracker.pending_autoreset().contains(0));
  EXPECT_EQ(tracker.active().at(1).cumulative_reward, 2.0);
  // Lane 2 was pending, so its observation opens a new episode under the id at its position in
  // ids, "fresh-2".
  EXPECT_EQ(tracker.active().at(2).episode_id, "fresh-2");
  EXPECT_EQ(tracker.active().at(2).step_count, 0u);  // the autoreset observation is not a step
}

// Without NEXT_STEP a completion leaves lane 0 with neither an active episode nor a pending
// autoreset. A later step on that lane then records nothing and opens nothing.
TEST_F(StepChecks, SameStepCompletionLeavesTheLaneIdleUntilAReset) {
  tracker.begin_episode(0, std::nullopt, "a");
  std::vector<std::uint32_t> one{0};
  auto done = reply({1.0}, {1});
  assemble_step_response(done, one, false, {}, tracker);
  EXPECT_EQ(done.completed_episodes.size(), 1u);
  EXPECT_TRUE(tracker.active().empty());
  EXPECT_TRUE(tracker.pending_autoreset().empty());
  auto later = reply({5.0}, {0});
  assemble_step_response(later, one, false, {}, tracker);
  EXPECT_TRUE(later.completed_episodes.empty());
  EXPECT_TRUE(tracker.active().empty());
}

TEST_F(StepChecks, FinalInfoFollowsTheInfosLayout) {
  // Opens an episode on each stepped lane and assembles a reply with the given mask and infos.
  // close_all then empties the tracker for the next call, and only the step's own completions are
  // returned.
  const auto complete = [&](std::vector<std::uint32_t> stepped, std::vector<std::uint8_t> terminated,
                            std::optional<MetaMap> infos) {
    for (auto lane : stepped) tracker.begin_episode(lane, std::nullopt, "");
    auto response = reply({}, std::move(terminated));
    response.infos = std::move(infos);
    assemble_step_response(response, stepped, false, {}, tracker);
    (void)tracker.close_all("test");
    return response.completed_episodes;
  };
  // One lane without "final_info": the whole infos map.
  auto single = complete({0}, {1}, map_of("score", number(3)));
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].final_info, map_of("score", number(3)));

  // Two lanes: "final_info" as a list of maps selected by "_final_info".
  MetaMap infos;
  infos.entries["final_info"] = MetaValue{MetaList{{MetaValue{map_of("lane", number(0))},
                                                    MetaValue{map_of("lane", number(1))}}}};
  infos.entries["_final_info"] = MetaValue{MetaList{{boolean(false), boolean(true)}}};
  auto both = complete({0, 1}, {1, 1}, infos);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(both[0].final_info.has_value());
  EXPECT_EQ(both[1].final_info, map_of("lane", number(1)));
  // The selected lane not done: no completion at all.
  EXPECT_TRUE(complete({0, 1}, {1, 0}, infos).size() == 1);
  // Two lanes without "final_info" or without "_final_info": none.
  EXPECT_FALSE(complete({0, 1}, {1, 1}, map_of("score", number(3)))[0].final_info.has_value());
  // "final_info" holding a plain map with no mask gives nothing when two lanes are stepped, and
  // the map itself when one lane is stepped.
  MetaMap unmasked;
  unmasked.entries["final_info"] = MetaValue{map_of("k", number(1))};
  EXPECT_FALSE(complete({0, 1}, {1, 1}, unmasked)[0].final_info.has_value());
  // One lane with a map under "final_info" and no mask: that map.
  EXPECT_EQ(complete({0}, {1}, unmasked)[0].final_info, map_of("k", number(1)));
}

// An empty expected token accepts anything. Otherwise the bytes must match exactly, with no
// trimming, no scheme prefix and no case folding.
TEST(TokenCheck, ComparesExactBytesAndTreatsBadBytesAsAbsent) {
  EXPECT_TRUE(token_matches("", "anything"));
  EXPECT_TRUE(token_matches("", ""));
  EXPECT_TRUE(token_matches("s3cret", "s3cret"));
  for (std::string_view presented : {"s3cret ", " s3cret", "Bearer s3cret", "s3creT", "", "s3cre"}) {
    EXPECT_FALSE(token_matches("s3cret", presented)) << presented;
  }
  // presented_token reads the "authorization" entry. A missing entry gives "", the value added
  // below comes back as "", and a tab inside a value is kept.
  CallMetadata metadata;
  EXPECT_EQ(presented_token(metadata), "");
  metadata.add("authorization", "caf\xc3\xa9");
  EXPECT_EQ(presented_token(metadata), "");
  CallMetadata tabbed;
  tabbed.add("authorization", "a\tb");
  EXPECT_EQ(presented_token(tabbed), "a\tb");
  // check_env_token returns a status only on refusal: UNAUTHENTICATED with "invalid env token"
  // when "x" is required and nothing usable is presented. A default AccessToken requires nothing
  // and gives nullopt.
  EXPECT_EQ(check_env_token(AccessToken("x"), metadata)->error_message(), "invalid env token");
  EXPECT_EQ(check_env_token(AccessToken("x"), metadata)->error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(check_env_token(AccessToken(), metadata).has_value());
}

}  // namespace
}  // namespace tovrel::grpc_layer
