// Resizing 480x640x3 to 224x224x3 with each filter, the JPEG round trip of an 84x84x3 frame,
// and a 4-frame window step, beside a memcpy of the same output bytes (the floor, same run).
// bench/python/bench_adapters.py puts these beside Pillow's figures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "adapters/apply/frame_history.hpp"
#include "adapters/apply/image_pipeline.hpp"
#include "adapters/apply/resample.hpp"

namespace tovrel::adapters {
namespace {

// Returns a copy of the plan whose path is the one-step key path "cam", the form in which
// frame_window_of is handed the plan below; the caller's own plan keeps its path.
ImageInputPlan at_cam(ImageInputPlan plan) {
  plan.path = NodePath({NodeStep::key_step("cam")});
  return plan;
}

// Fills h*w*c bytes with a fixed-seed linear congruential sequence, so every run resizes the same
// pixels; 480*640*3 gives 921600 bytes, matching the shape passed to from_bytes.
Tensor random_image(std::int64_t h, std::int64_t w, std::int64_t c) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(h * w * c));
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    // Takes the top 8 bits of the state, since the low bits of this generator repeat with short
    // periods.
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return *Tensor::from_bytes(std::move(bytes), {h, w, c}, DType::Uint8);
}

void BM_Resize(benchmark::State& state, const char* filter) {
  const Tensor image = random_image(480, 640, 3);
  for (auto _ : state) {
    auto out = resize_image(image, 224, 224, std::nullopt, filter);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_Resize, bilinear, "bilinear")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Resize, bilinear_aa, "bilinear_aa")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Resize, bicubic_aa, "bicubic_aa")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Resize, lanczos3_aa, "lanczos3_aa")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Resize, area, "area")->Unit(benchmark::kMicrosecond);

void BM_CopyOutputBytes(benchmark::State& state) {
  // 224*224*3 = 150528 bytes, the size of one resize output, so this row is the copy floor beside
  // the resize rows.
  std::vector<std::uint8_t> src(224 * 224 * 3, 1), dst(224 * 224 * 3);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // Marks the destination as used so the copy is not optimised away.
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_CopyOutputBytes)->Unit(benchmark::kMicrosecond);

void BM_JpegRoundTrip(benchmark::State& state) {
  const Tensor image = random_image(224, 224, 3);
  for (auto _ : state) {
    auto out = apply_jpeg_quality(image, 75);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JpegRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_StackWindow(benchmark::State& state) {
  ImageInputPlan plan;
  plan.stack = 4;
  // The window is worked out once, outside the timed loop, so only converting the frame and
  // advancing the window are timed.
  const HistoryWindow window = *frame_window_of(at_cam(plan), 0);
  const Tensor frame = random_image(84, 84, 3);
  // The history outlives the loop, so each iteration advances the same episode's window instead of
  // starting a fresh one.
  FrameHistory history;
  for (auto _ : state) {
    auto image = apply_image_input(plan, frame);
    auto stacked = advance_window(history.episode(""), window, plan, *image);
    benchmark::DoNotOptimize(stacked);
  }
}
BENCHMARK(BM_StackWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovrel::adapters
