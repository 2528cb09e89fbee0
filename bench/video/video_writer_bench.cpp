// Recording throughput at 640×480: frames per second through VideoWriter (open, 90 frames,
// finish) of a smooth and a textured scene, beside the floor of the same run, the RGB→I420
// conversion of the same frames alone.
// The encoder's worker pool is limited to 2 threads (RAYON_NUM_THREADS=2 unless already set),
// the size of the 2-core machines the goal of 30 frames per second is stated for. The label
// carries the load average: the machine may be shared.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "video/i420_planes.hpp"
#include "video/video_writer.hpp"

namespace {

// Before any encoder exists: its worker pool reads the variable once, when first used.
const bool kEncoderThreadsLimited = [] { return ::setenv("RAYON_NUM_THREADS", "2", 0) == 0; }();

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
constexpr int kFramesPerRecording = 90;

// Two scenes of 30 frames, cycled: smooth gradients with a moving box (flat renders, like
// most simulators give), and the same with a fine texture over it (photographic detail).
enum Scene { Smooth = 0, Textured = 1 };

const std::vector<std::vector<std::uint8_t>>& scene_frames(int scene) {
  static const auto make = [](bool textured) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t t = 0; t < 30; ++t) {
      std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 3);
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          std::uint8_t* p = &frame[(std::size_t{y} * kWidth + x) * 3];
          p[0] = static_cast<std::uint8_t>(x * 255 / kWidth + 2 * t);
          p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
          p[2] = static_cast<std::uint8_t>(textured ? (x ^ y) + 5 * t : 96 + (x + y + 4 * t) / 16);
          if (y >= 40 && y < 100 && x >= 10 + 12 * t && x < 70 + 12 * t) p[0] = p[1] = 250;
        }
      }
      out.push_back(std::move(frame));
    }
    return out;
  };
  static const std::vector<std::vector<std::uint8_t>> scenes[] = {make(false), make(true)};
  return scenes[scene];
}

std::string load_label() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  const char* threads = ::getenv("RAYON_NUM_THREADS");
  return "load " + one + " " + five + " " + fifteen + ", encoder threads " + (threads ? threads : "all") + ", " +
         std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cpus";
}

void BM_ConvertToI420(benchmark::State& state) {
  const auto& frames = scene_frames(Textured);
  tovrel::video::I420Planes planes(kWidth, kHeight);
  std::int64_t converted = 0;
  for (auto _ : state) {
    planes.fill_from_hwc(frames[converted % frames.size()].data(), 3);
    benchmark::DoNotOptimize(planes.y().data());
    ++converted;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(converted), benchmark::Counter::kIsRate);
  state.SetLabel(load_label());
}
BENCHMARK(BM_ConvertToI420)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecordVideo(benchmark::State& state) {
  const auto& frames = scene_frames(static_cast<int>(state.range(0)));
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tovrel-bench-video-" + std::to_string(::getpid()) + ".mp4")).string();
  std::int64_t recorded = 0;
  for (auto _ : state) {
    auto writer = tovrel::video::VideoWriter::open(path, kWidth, kHeight, 30, 60);
    if (!writer) {
      state.SkipWithError(writer.error().to_string().c_str());
      return;
    }
    for (int t = 0; t < kFramesPerRecording; ++t) {
      if (!writer->write_frame(std::vector<std::uint8_t>(frames[t % frames.size()]), kWidth, kHeight, 3)) {
        state.SkipWithError("write_frame failed");
        return;
      }
    }
    auto summary = writer->finish();
    if (!summary) {
      state.SkipWithError(summary.error().to_string().c_str());
      return;
    }
    recorded += summary->frame_count;
  }
  std::filesystem::remove(path);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(recorded), benchmark::Counter::kIsRate);
  state.SetLabel(load_label());
}
BENCHMARK(BM_RecordVideo)->ArgName("textured")->Arg(Smooth)->Arg(Textured)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
