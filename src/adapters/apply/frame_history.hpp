// Run-time state beside an adapter plan: per episode, the newest `span` frames of every
// stacked image input and the last env step that reached the model. No lock of its own:
// the owner (the Python plan object, or the engine per route) serialises access. Frames are
// shared read-only tensors; only stacking allocates, one tensor per window per step.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/plan/adapter_plan.hpp"
#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters {

class FrameQueue {
 public:
  // The first push pre-fills span - 1 pads (the frame itself, or one shared frame of `fill`
  // elements, 0 without a fill); later pushes drop the oldest frame once `span` are held.
  std::expected<void, std::string> push(const Tensor& frame, std::uint32_t span, bool pad_black,
                                        std::optional<float> fill);
  const std::deque<Tensor>& frames() const noexcept { return frames_; }
  std::uint64_t held_bytes() const noexcept;

 private:
  std::deque<Tensor> frames_;
};

// The frames at each offset from the newest (0 = newest), sharing storage.
std::expected<std::vector<Tensor>, std::string> queue_frames_at_offsets(
    const FrameQueue& queue, std::string_view key, std::span<const std::int32_t> offsets);

struct EpisodeHistory {
  std::optional<std::int64_t> last_step;
  std::map<std::string, FrameQueue, std::less<>> queues;
};

class FrameHistory {
 public:
  void clear() noexcept { episodes_.clear(); }
  EpisodeHistory& episode(std::string_view key);
  // Drops one episode (its windows and last accepted step); nothing when absent.
  void remove_episode(std::string_view key);
  std::size_t episode_count() const noexcept { return episodes_.size(); }
  // Bytes of every frame held in every window of every episode: each queue entry counts,
  // pads that share one frame's storage included, as the budget counts them.
  std::uint64_t held_bytes() const noexcept;

 private:
  std::map<std::string, EpisodeHistory, std::less<>> episodes_;
};

// Every env step of an episode must reach the model once, in order.
std::expected<void, std::string> check_history_step(FrameHistory& history, std::string_view episode,
                                                    std::int64_t step);

// Pushes this step's frame of `window` and gives the frames the model sees, oldest first,
// stacked along a new leading axis ("frame-stack failed: ..." when they differ).
std::expected<Tensor, std::string> advance_window(EpisodeHistory& episode, const HistoryWindow& window,
                                                  const ImageInputPlan& plan, const Tensor& frame);
// Pushes only (a step whose observation does not reach the model as a payload).
std::expected<void, std::string> push_window_frame(EpisodeHistory& episode, const HistoryWindow& window,
                                                   const ImageInputPlan& plan, const Tensor& frame);

// Bytes the windows hold per lane: each window keeps `span` frames (not `stack`), products
// and sum saturating at 2^64 - 1.
std::uint64_t frame_window_bytes_per_lane(std::span<const HistoryWindow> windows) noexcept;
// Refuses windows that would hold more than `budget` bytes across `lanes` lanes.
std::expected<void, std::string> check_frame_history_budget(std::span<const HistoryWindow> windows,
                                                            std::uint64_t lanes, std::uint64_t budget);

}  // namespace tovrel::adapters
