/*
 * Keeps the per-episode frame windows behind stacked image inputs and tracks the last env step
 * each episode accepted. frame_window_of turns an image plan with stack above 1 into a
 * HistoryWindow whose span is the number of frames the queue must hold. advance_window and
 * push_window_frame find or create the window's FrameQueue by its key inside an episode and push
 * the frame. advance_window then picks either the frames at the configured offsets or the whole
 * queue, and stacks them. The byte helpers sum span times frame size over the windows and compare
 * the total across lanes with a budget.
 */
#include "adapters/apply/frame_history.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "adapters/apply/value_casts.hpp"
#include "base/checked.hpp"

namespace tovrel::adapters {
namespace {

// Black pads take the lower bound of the normalize range when normalizing. Otherwise there is no
// fill, and push falls back to 0.
std::optional<float> pad_fill(const ImageInputPlan& plan) {
  if (!plan.normalize) return std::nullopt;
  return static_cast<float>(plan.normalize_range.first);
}

}  // namespace

std::optional<HistoryWindow> frame_window_of(const ImageInputPlan& plan, std::size_t input_index) {
  if (plan.stack <= 1) return std::nullopt;
  HistoryWindow window;
  window.path = plan.path;
  window.key = plan.path.to_string();
  window.offsets = plan.offsets;
  window.input_index = input_index;
  window.frame_bytes = plan.frame_bytes;
  window.stack = plan.stack;
  // Without offsets the window spans exactly stack frames. With offsets it reaches back to the
  // first offset, so a front offset of -4 gives a span of 5.
  window.span = plan.stack;
  if (plan.offsets && !plan.offsets->empty()) {
    // Resolution keeps the first offset within -127..0, so the span fits easily.
    window.span = static_cast<std::uint32_t>(1 - std::int64_t{plan.offsets->front()});
  }
  window.stack_pad = plan.stack_pad;
  return window;
}

std::expected<void, std::string> FrameQueue::push(const Tensor& frame, std::uint32_t span, bool pad_black,
                                                  std::optional<float> fill) {
  // Only a push into an empty queue pre-fills it. With span 3 that is two pads plus the frame, so
  // the window is full from the first step.
  if (frames_.empty() && span > 1) {
    Tensor pad = frame;
    if (pad_black) {
      // Pad elements are the fill (or 0) cast to the frame's own dtype and shape.
      const std::vector<double> values(frame.numel(), fill ? static_cast<double>(*fill) : 0.0);
      auto black = cast_from_f64s(values, {frame.shape().begin(), frame.shape().end()}, frame.dtype());
      if (!black) return std::unexpected(black.error());
      pad = std::move(*black);
    }
    frames_.assign(span - 1, pad);
  }
  // Dropping the oldest frame once span are held keeps the deque at most max(span, 1) long; span 0
  // behaves as 1.
  if (frames_.size() >= std::max<std::uint32_t>(span, 1)) frames_.pop_front();
  frames_.push_back(frame);
  return {};
}

std::uint64_t FrameQueue::held_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const Tensor& frame : frames_) total = saturating_add(total, frame.nbytes());
  return total;
}

std::expected<std::vector<Tensor>, std::string> queue_frames_at_offsets(
    const FrameQueue& queue, std::string_view key, std::span<const std::int32_t> offsets) {
  const std::uint64_t n = queue.frames().size();
  // newest is the index of the last frame. On an empty queue it is 0, and the n check below
  // refuses every offset.
  const std::uint64_t newest = std::max<std::uint64_t>(n, 1) - 1;
  std::vector<Tensor> out;
  out.reserve(offsets.size());
  for (std::int32_t offset : offsets) {
    // The offset's sign is ignored, so -2 and 2 both reach two frames back. With 5 frames, either
    // one picks index 2.
    const std::uint64_t back = static_cast<std::uint64_t>(std::abs(std::int64_t{offset}));
    if (back > newest || newest - back >= n) {
      return std::unexpected(fmt::format(
          "frame window for '{}' holds {} frame(s), too few to reach                                      offset {}",
          key, n, offset));
    }
    out.push_back(queue.frames()[newest - back]);
  }
  return out;
}

EpisodeHistory& FrameHistory::episode(std::string_view key) {
  auto found = episodes_.find(key);
  // A missing episode is created empty, so episode() always returns an entry.
  if (found == episodes_.end()) found = episodes_.emplace(std::string(key), EpisodeHistory{}).first;
  return found->second;
}

void FrameHistory::remove_episode(std::string_view key) {
  auto found = episodes_.find(key);
  if (found != episodes_.end()) episodes_.erase(found);
}

std::uint64_t FrameHistory::held_bytes() const noexcept {
  std::uint64_t total = 0;
  for (const auto& [key, episode] : episodes_) {
    for (const auto& [window, queue] : episode.queues) total = saturating_add(total, queue.held_bytes());
  }
  return total;
}

std::expected<void, std::string> check_history_step(FrameHistory& history, std::string_view episode,
                                                    std::int64_t step) {
  EpisodeHistory& entry = history.episode(episode);
  // The first step an episode sees is accepted whatever its value.
  if (entry.last_step) {
    const std::int64_t last = *entry.last_step;
    // The largest step has no successor: nothing may follow it.
    const bool consecutive = last != INT64_MAX && step == last + 1;
    if (!consecutive) {
      // Writing the expected step as text avoids computing INT64_MAX + 1, which would overflow.
      const std::string expected = last == INT64_MAX ? "9223372036854775808" : std::to_string(last + 1);
      return std::unexpected(fmt::format(
          "observation history for episode {} is not consecutive: step {} arrived after step {} "
          "(expected {}); every env step of the episode must reach the model exactly once, in order",
          episode, step, last, expected));
    }
  }
  // Only accepted steps are recorded. A refused step leaves last_step unchanged, so the next step
  // must still be last + 1.
  entry.last_step = step;
  return {};
}

std::expected<void, std::string> push_window_frame(EpisodeHistory& episode, const HistoryWindow& window,
                                                   const ImageInputPlan& plan, const Tensor& frame) {
  auto found = episode.queues.find(window.key);
  // Each window key gets its own queue, created on its first push.
  if (found == episode.queues.end()) found = episode.queues.emplace(window.key, FrameQueue{}).first;
  return found->second.push(frame, window.span, window.stack_pad == StackPad::Black, pad_fill(plan));
}

std::expected<Tensor, std::string> advance_window(EpisodeHistory& episode, const HistoryWindow& window,
                                                  const ImageInputPlan& plan, const Tensor& frame) {
  if (auto pushed = push_window_frame(episode, window, plan, frame); !pushed) {
    return std::unexpected(pushed.error());
  }
  // This lookup cannot miss, because the push above just found or created the entry.
  const FrameQueue& queue = episode.queues.find(window.key)->second;
  std::vector<Tensor> frames;
  // Without offsets the model sees the whole queue, oldest first; after the first push it already
  // holds span frames.
  if (window.offsets) {
    auto picked = queue_frames_at_offsets(queue, window.key, *window.offsets);
    if (!picked) return std::unexpected(picked.error());
    frames = std::move(*picked);
  } else {
    frames.assign(queue.frames().begin(), queue.frames().end());
  }
  auto stacked = Tensor::stack(frames);
  if (!stacked) return std::unexpected(fmt::format("frame-stack failed: {}", stacked.error().to_string()));
  return std::move(*stacked);
}

std::uint64_t frame_window_bytes_per_lane(std::span<const HistoryWindow> windows) noexcept {
  std::uint64_t total = 0;
  for (const HistoryWindow& window : windows) {
    // Each window counts span frames, not stack, because offsets can make the queue longer than
    // the stacked output.
    total = saturating_add(total, saturating_mul<std::uint64_t>(window.span, window.frame_bytes));
  }
  return total;
}

std::expected<void, std::string> check_frame_history_budget(std::span<const HistoryWindow> windows,
                                                            std::uint64_t lanes, std::uint64_t budget) {
  if (windows.empty()) return {};
  // A lane count of 0 is treated as 1, so the windows are still checked against the budget.
  lanes = std::max<std::uint64_t>(lanes, 1);
  const std::uint64_t per_lane = frame_window_bytes_per_lane(windows);
  const std::uint64_t total = saturating_mul(per_lane, lanes);
  if (total <= budget) return {};
  return std::unexpected(fmt::format(
      "frame windows would hold {} bytes across {} lane(s) ({} per lane), above the {}-byte budget: "
      "shrink stack/size, or raise {}",
      total, lanes, per_lane, budget, "TOVREL_FRAME_HISTORY_LIMIT_BYTES"));
}

}  // namespace tovrel::adapters
