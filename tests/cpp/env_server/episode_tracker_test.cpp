// The server's episode bookkeeping: interruption by a new reset, the bounded interrupted
// list with its one-time warning, and close_all's order and reset of every lane.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "grpc/env/episode/episode_tracker.hpp"

namespace tovrel::grpc_layer {
namespace {

// Traces one interruption. Lane 1 opens "first" with seed 7 and takes one step worth 0.5. A second
// reset on the same lane then closes it as truncated, not terminated, with those totals and no
// final info, and "second" becomes the lane's active episode with no seed.
TEST(EpisodeTracker, SecondResetInterruptsTheFirstEpisodeAsTruncated) {
  EpisodeTracker tracker;
  tracker.begin_episode(1, 7, "first");
  tracker.record_step(1, 0.5);
  tracker.begin_episode(1, std::nullopt, "second");
  // take_interrupted hands over the buffered records and empties the buffer, which the last check
  // relies on.
  auto interrupted = tracker.take_interrupted();
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].episode_id, "first");
  EXPECT_EQ(interrupted[0].seed, 7);
  EXPECT_EQ(interrupted[0].env_index, 1u);
  EXPECT_EQ(interrupted[0].step_count, 1);
  EXPECT_EQ(interrupted[0].cumulative_reward, 0.5);
  EXPECT_FALSE(interrupted[0].terminated);
  EXPECT_TRUE(interrupted[0].truncated);
  EXPECT_FALSE(interrupted[0].final_info.has_value());
  // The end time is only checked not to come before the start, since both come from a clock the
  // test does not control.
  EXPECT_GE(interrupted[0].end_timestamp_ns, interrupted[0].start_timestamp_ns);
  EXPECT_EQ(tracker.active().at(1).episode_id, "second");
  EXPECT_FALSE(tracker.active().at(1).seed.has_value());
  EXPECT_TRUE(tracker.take_interrupted().empty());
}

// 102 resets on lane 0 interrupt 101 episodes, every one but the last. That is one more than the
// 100 the buffer holds, so the oldest is dropped and the drop count is 1.
TEST(EpisodeTracker, InterruptedRecordsAreCappedAndTheDropIsReportedOnce) {
  log::CaptureSink capture(log::Level::warn);
  EpisodeTracker tracker;
  for (int reset = 0; reset < 102; ++reset) tracker.begin_episode(0, reset, "episode-" + std::to_string(reset));
  EXPECT_EQ(tracker.interrupted_count(), 100u);
  EXPECT_EQ(tracker.dropped(), 1u);
  auto delivered = tracker.take_interrupted();
  ASSERT_EQ(delivered.size(), 100u);
  EXPECT_EQ(delivered.front().episode_id, "episode-1");  // episode-0 was the one dropped
  EXPECT_EQ(delivered.back().episode_id, "episode-100");
  // The overflow gives exactly one warning, whose two fields carry the drop count (1) and the cap
  // (100).
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with("interrupted-episode buffer overflowed"));
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].value, "1");
  EXPECT_EQ(events[0].fields[1].value, "100");
  (void)tracker.take_interrupted();
  EXPECT_EQ(capture.events().size(), 1u);  // reported once, then reset
}

// close_all with nothing open returns no records, yet it still logs the completion with a count of
// 0.
TEST(EpisodeTracker, CloseAllReturnsInterruptedFirstThenEveryOpenLaneAndLeavesAllIdle) {
  log::CaptureSink capture(log::Level::info);
  EpisodeTracker tracker;
  EXPECT_TRUE(tracker.close_all("empty").empty());
  EXPECT_TRUE(capture.contains("Completing all 0 active episodes: empty"));

  // "b" interrupts "a" on lane 0 and "c" opens on lane 2, while lane 3 is only pending autoreset,
  // so record_step finds no episode there.
  tracker.begin_episode(0, std::nullopt, "a");
  tracker.begin_episode(0, std::nullopt, "b");
  tracker.begin_episode(2, std::nullopt, "c");
  tracker.pending_autoreset().insert(3);
  tracker.record_step(2, 1.0);
  tracker.record_step(2, 2.0);
  tracker.record_step(3, 9.0);  // not open: ignored with a warning
  EXPECT_TRUE(capture.contains("Attempted to record step for env 3 with no active episode"));

  // close_all returns the interrupted "a" first and then one truncated record per open lane. The
  // order of the open lanes is not asserted, so they are compared through a map keyed by episode
  // id.
  auto records = tracker.close_all("client close");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].episode_id, "a");
  std::map<std::string, pb::env_v1::EpisodeMetadata> rest{{records[1].episode_id, records[1]},
                                                          {records[2].episode_id, records[2]}};
  EXPECT_EQ(rest.at("c").step_count, 2);
  EXPECT_EQ(rest.at("c").cumulative_reward, 3.0);
  EXPECT_TRUE(rest.at("c").truncated);
  EXPECT_TRUE(rest.at("b").truncated);
  // Both the active lanes and the pending set are cleared, so lane 3's pending autoreset ends
  // without producing a record.
  EXPECT_TRUE(tracker.active().empty());
  EXPECT_TRUE(tracker.pending_autoreset().empty());
  // The count in the log is the 2 open lanes only; the interrupted record is not included.
  EXPECT_TRUE(capture.contains("Completing all 2 active episodes: client close"));
}

// A lane waiting for autoreset leaves the pending set once begin_episode opens it, and
// begin_episode returns the episode id it used.
TEST(EpisodeTracker, BeginEpisodeEndsAPendingAutoreset) {
  EpisodeTracker tracker;
  tracker.pending_autoreset().insert(4);
  EXPECT_EQ(tracker.begin_episode(4, std::nullopt, "next"), "next");
  EXPECT_FALSE(tracker.pending_autoreset().contains(4));
  EXPECT_TRUE(tracker.active().contains(4));
}

}  // namespace
}  // namespace tovrel::grpc_layer
