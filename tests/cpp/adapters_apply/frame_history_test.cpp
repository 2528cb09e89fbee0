// Frame windows: padding, offsets, consecutive steps, the span-based budget.
#include <gtest/gtest.h>

#include "adapters/apply/frame_history.hpp"
#include "image_test_support.hpp"

namespace tovrel::adapters {
namespace {

// Keys the input at "cam", which frame_window_of needs for a window and under which the episode's
// queue is stored.
ImageInputPlan at_cam(ImageInputPlan plan) {
  plan.path = NodePath({NodeStep::key_step("cam")});
  return plan;
}

using testing::bytes_of;
using testing::u8_image;

// A 1x2x1 uint8 frame whose two pixels both hold value, so each stacked frame contributes 2 bytes.
Tensor frame(std::uint8_t value) { return u8_image(std::vector<std::uint8_t>(2, value), 1, 2, 1); }

std::vector<std::uint8_t> stacked(const Tensor& t) { return bytes_of(t); }

TEST(FrameHistory, FirstPaddingThenSliding) {
  ImageInputPlan plan;
  // Stack 4 with no offsets gives span 4. The first frame is repeated to fill the window (4 x 2
  // bytes of 1), and each later frame slides in as the newest. After clear() the next frame starts
  // padded again, and stack 1 needs no window at all.
  plan.stack = 4;
  const HistoryWindow window = *frame_window_of(at_cam(plan), 0);
  EXPECT_EQ(window.span, 4u);
  FrameHistory history;
  auto first = advance_window(history.episode(""), window, plan, frame(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->shape()[0], 4);
  EXPECT_EQ(stacked(*first), (std::vector<std::uint8_t>(8, 1)));
  auto second = advance_window(history.episode(""), window, plan, frame(2));
  EXPECT_EQ(stacked(*second), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 2, 2}));
  history.clear();
  EXPECT_EQ(stacked(*advance_window(history.episode(""), window, plan, frame(3))), (std::vector<std::uint8_t>(8, 3)));
  plan.stack = 1;
  EXPECT_FALSE(frame_window_of(at_cam(plan), 0));
}

TEST(FrameHistory, BlackPaddingAndOffsets) {
  ImageInputPlan plan;
  plan.stack = 3;
  plan.stack_pad = StackPad::Black;
  // Offsets -3..0 give span 4. With black padding, the first frame 5 fills offsets -3 and -1 with
  // zeros. After frames 5 to 8, offset -3 reads 5, -1 reads 7 and 0 reads 8, and the queue holds
  // exactly span frames.
  plan.offsets = std::vector<std::int32_t>{-3, -1, 0};
  const HistoryWindow window = *frame_window_of(at_cam(plan), 0);
  EXPECT_EQ(window.span, 4u);
  FrameHistory history;
  EpisodeHistory& episode = history.episode("e");
  EXPECT_EQ(stacked(*advance_window(episode, window, plan, frame(5))), (std::vector<std::uint8_t>{0, 0, 0, 0, 5, 5}));
  advance_window(episode, window, plan, frame(6));
  advance_window(episode, window, plan, frame(7));
  EXPECT_EQ(stacked(*advance_window(episode, window, plan, frame(8))), (std::vector<std::uint8_t>{5, 5, 7, 7, 8, 8}));
  EXPECT_EQ(episode.queues.at("cam").frames().size(), 4u);

  // A frame of another size makes stacking fail until the old frames are gone.
  auto odd = advance_window(episode, window, plan, u8_image({1, 2, 3}, 1, 3, 1));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().rfind("frame-stack failed: stack requires uniform dtype and shape", 0), 0u);

  FrameQueue short_queue;
  ASSERT_TRUE(short_queue.push(frame(1), 1, false, std::nullopt));
  EXPECT_EQ(queue_frames_at_offsets(short_queue, "cam", std::vector<std::int32_t>{-2, 0}).error(),
            "frame window for 'cam' holds 1 frame(s), too few to reach                                      offset -2");
}

TEST(FrameHistory, ConsecutiveSteps) {
  FrameHistory history;
  // An episode's first step may be any value. Each later step must be the previous plus one. A
  // rejected gap (9 after 7) leaves 7 recorded, so 8 still passes. After INT64_MAX no step wraps
  // around, and remove_episode lets the episode restart at 0.
  for (std::int64_t step : {5, 6, 7}) EXPECT_TRUE(check_history_step(history, "ep", step));
  EXPECT_EQ(check_history_step(history, "ep", 9).error(),
            "observation history for episode ep is not consecutive: step 9 arrived after step 7 (expected 8); "
            "every env step of the episode must reach the model exactly once, in order");
  EXPECT_TRUE(check_history_step(history, "ep", 8));
  EXPECT_TRUE(check_history_step(history, "other", 100));
  ASSERT_TRUE(check_history_step(history, "max", INT64_MAX));
  EXPECT_FALSE(check_history_step(history, "max", INT64_MIN));
  history.remove_episode("ep");
  EXPECT_TRUE(check_history_step(history, "ep", 0));
}

TEST(FrameHistory, BudgetCountsSpanFrames) {
  HistoryWindow window;
  // The budget counts span, not stack: 4 x 84*84*3 = 84672 bytes per lane, and 2 lanes give
  // 169344. A limit equal to that total passes, and 100000 is refused.
  window.stack = 3;
  window.span = 4;
  window.frame_bytes = 84 * 84 * 3;
  const HistoryWindow windows[] = {window};
  EXPECT_EQ(frame_window_bytes_per_lane(windows), 4u * 84 * 84 * 3);
  EXPECT_TRUE(check_frame_history_budget(windows, 2, 2 * 4 * 84 * 84 * 3));
  EXPECT_EQ(check_frame_history_budget(windows, 2, 100000).error(),
            "frame windows would hold 169344 bytes across 2 lane(s) (84672 per lane), above the 100000-byte "
            "budget: shrink stack/size, or raise TOVREL_FRAME_HISTORY_LIMIT_BYTES");
  // A huge frame size saturates the per-lane total at UINT64_MAX instead of wrapping to a small
  // number.
  window.frame_bytes = UINT64_MAX;
  const HistoryWindow huge[] = {window};
  EXPECT_EQ(frame_window_bytes_per_lane(huge), UINT64_MAX);
}

}  // namespace
}  // namespace tovrel::adapters
