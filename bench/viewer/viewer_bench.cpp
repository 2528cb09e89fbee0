// What feeding the viewer costs the evaluation loop, each beside a floor in the same run:
// a throttled frame (a clock read and a lock) against a bare clock read, and a drawn 640 x 480
// frame (conversion plus the page's PNG or JPEG encode, or a half-block terminal draw) against
// a memcpy of its bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

std::vector<std::uint8_t> scene() {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i / 3 % kWidth) ^ (i / 1921));
  return pixels;
}

void BM_ClockReadAndLockFloor(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_ClockReadAndLockFloor);

void BM_FeedThrottledFrame(benchmark::State& state) {
  auto viewer = Viewer::open({}, 1, ImageFormat::Jpeg, 75);
  const auto pixels = scene();
  viewer->feed_frame(pixels, kWidth, kHeight, 3);  // drawn; every later one is inside the second
  for (auto _ : state) viewer->feed_frame(pixels, kWidth, kHeight, 3);
}
BENCHMARK(BM_FeedThrottledFrame);

void BM_MemcpyFrameFloor(benchmark::State& state) {
  const auto pixels = scene();
  std::vector<std::uint8_t> target(pixels.size());
  for (auto _ : state) {
    std::memcpy(target.data(), pixels.data(), pixels.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
}
BENCHMARK(BM_MemcpyFrameFloor);

// Every frame passes the throttle: the clock jumps a second per read.
void feed_drawn(benchmark::State& state, ImageFormat format) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  auto viewer = Viewer::open({HttpRequest{0}}, 30, format, 75, [now] { return *now += std::chrono::seconds(1); });
  const auto pixels = scene();
  for (auto _ : state) viewer->feed_frame(pixels, kWidth, kHeight, 3);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
}
void BM_FeedDrawnFrameJpeg(benchmark::State& state) { feed_drawn(state, ImageFormat::Jpeg); }
void BM_FeedDrawnFramePng(benchmark::State& state) { feed_drawn(state, ImageFormat::Png); }
BENCHMARK(BM_FeedDrawnFrameJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedDrawnFramePng)->Unit(benchmark::kMillisecond);

void BM_ComposeHalfBlocks100x30(benchmark::State& state) {
  ViewerShared shared(ImageFormat::Jpeg);
  shared.sources = {"front", "wrist"};
  const RgbFrame frame = *rgb_frame_from_hwc(scene(), kWidth, kHeight, 3);
  std::atomic<std::uint64_t> counter{0};
  for (auto _ : state) {
    auto out = compose_terminal_frame(InlineImageMode::HalfBlocks, frame, shared, 100, 30, counter);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ComposeHalfBlocks100x30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrel::viewer
