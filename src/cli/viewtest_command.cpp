// `viewtest`: a hidden diagnostic that drives the live viewer (terminal, browser page or
// both) with a moving synthetic picture and a changing HUD at a fixed rate, so a renderer
// can be tried without an environment. It needs no profile; its lines go to standard error.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>

#include "cli/commands.hpp"
#include "viewer/viewer.hpp"

namespace tovrel::cli {
namespace {

constexpr float kBoxSize = 48.0f;

// Maps a sine value in [-1, 1] onto one colour channel: -1 gives 0, 0 gives 127 and 1 gives 255.
// The negated comparison also sends NaN and anything at or below zero to 0, and values at or above
// 255 saturate.
std::uint8_t wave(float s) {
  const float scaled = (s * 0.5f + 0.5f) * 255.0f;
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

// Pixel offset of the box's edge; a negative position counts as 0, so the cast to unsigned only
// ever sees a non-negative value.
std::uint32_t box_origin(float position) { return position > 0.0f ? static_cast<std::uint32_t>(position) : 0; }

// HUD for frame i, with made-up model and environment timings that swing smoothly with i.
// elapsed_s assumes frames arrive exactly at fps, so frame 30 at 15 fps shows 2 seconds. chunk_pos
// counts 1 to 8 and then starts over.
viewer::HudState hud_at(std::uint32_t i, double reward, double fps) {
  viewer::HudState hud;
  hud.outcome = "running";
  hud.step = i;
  hud.reward = reward;
  hud.fps = 0;
  hud.model_ms = 60.0 + 25.0 * std::fabs(std::sin(0.1 * i));
  hud.env_ms = 12.0 + 6.0 * std::fabs(std::cos(0.07 * i));
  hud.sps = fps;
  hud.elapsed_s = i / fps;
  hud.episode = 1;
  hud.episodes = 1;
  hud.seed = 0;
  hud.chunk_pos = (i % 8) + 1;
  hud.chunk_len = 8;
  hud.width = kSyntheticWidth;
  hud.height = kSyntheticHeight;
  return hud;
}

// Writes every line of the run; the first failure ends it.
asio::awaitable<Chained<void>> drive(viewer::Viewer& viewer, const ViewtestArgs& args, ByteWriter& err) {
  const auto warnings = viewer.warnings();
  if (!warnings.empty()) {
    std::string joined;
    for (const auto& warning : warnings) joined += (joined.empty() ? "" : "\n") + warning;
    // The warnings are also saved, one per line, to viewtest.warnings in the working directory,
    // replacing any earlier file.
    std::ofstream("viewtest.warnings", std::ios::binary | std::ios::trunc) << joined << "\n";
    for (const auto& warning : warnings) {
      if (auto written = err.write("[viewtest] WARNING: " + warning + "\n"); !written) co_return written;
    }
  }
  viewer.set_sources({"demo"}, 0);
  if (args.http) {
    // The port the viewer reports is shown; the requested one is used only when it reports none.
    const std::string port = std::to_string(viewer.http_port().value_or(*args.http));
    if (auto written = err.write("[viewtest] http viewer on http://localhost:" + port + "  (over SSH: ssh -L " + port +
                                 ":localhost:" + port + " …)\n");
        !written) {
      co_return written;
    }
  }

  // A rate of 0 is treated as 1 frame per second, which keeps 1.0 / fps finite. At 20 fps the
  // interval is 50 ms.
  const double fps = args.fps == 0 ? 1.0 : static_cast<double>(args.fps);
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / fps));
  SyntheticBox box;
  // One RGB buffer, three bytes per pixel, reused for every frame.
  std::vector<std::uint8_t> frame(std::size_t{kSyntheticWidth} * kSyntheticHeight * 3);
  double reward = 0.0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint32_t i = 0; i < args.frames; ++i) {
    move_synthetic_box(box);
    // A frame is drawn only when frames are not switched off and the viewer wants one. The box
    // still moves and the HUD is still fed on every tick, so the motion stays tied to elapsed
    // ticks.
    if (!args.no_frames && viewer.wants_frame()) {
      render_synthetic_frame(i, box, frame);
      viewer.feed_frame(frame, kSyntheticWidth, kSyntheticHeight, 3);
    }
    reward += 0.1 * std::sin(0.1 * i);
    viewer.feed_hud(hud_at(i, reward, fps));
    // A quit from the viewer ends the loop early but still reaches the closing done line.
    if (viewer.should_quit()) break;
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return err.write("[viewtest] done.\n");
}

}  // namespace

// Moves the box one step and bounces it off each edge: that velocity component flips and the
// position is clamped back inside. With dx 3 and the box 1 pixel short of the right edge, it
// overshoots by 2, then returns to width - 48 moving left.
void move_synthetic_box(SyntheticBox& box) {
  const float max_x = static_cast<float>(kSyntheticWidth) - kBoxSize;
  const float max_y = static_cast<float>(kSyntheticHeight) - kBoxSize;
  box.x += box.dx;
  if (box.x <= 0.0f || box.x + kBoxSize >= static_cast<float>(kSyntheticWidth)) {
    box.dx = -box.dx;
    box.x = std::clamp(box.x, 0.0f, max_x);
  }
  box.y += box.dy;
  if (box.y <= 0.0f || box.y + kBoxSize >= static_cast<float>(kSyntheticHeight)) {
    box.dy = -box.dy;
    box.y = std::clamp(box.y, 0.0f, max_y);
  }
}

void render_synthetic_frame(std::uint32_t t, const SyntheticBox& box, std::span<std::uint8_t> pixels) {
  constexpr std::uint32_t width = kSyntheticWidth;
  constexpr std::uint32_t height = kSyntheticHeight;
  // A buffer too small for a whole frame is left untouched rather than written past.
  if (pixels.size() < std::size_t{width} * height * 3) return;
  // b advances the three background waves with time, at different speeds per channel, so the
  // gradient drifts from frame to frame.
  const float b = 0.05f * static_cast<float>(t);
  for (std::uint32_t j = 0; j < height; ++j) {
    const float v = static_cast<float>(j) / 179.0f;
    const std::uint8_t green = wave(std::sin(v * 6.0f + 1.3f * b + 2.0f));
    std::uint8_t* row = pixels.data() + std::size_t{j} * width * 3;
    for (std::uint32_t k = 0; k < width; ++k) {
      const float u = static_cast<float>(k) / 239.0f;
      row[k * 3] = wave(std::sin(u * 6.0f + b));
      row[k * 3 + 1] = green;
      row[k * 3 + 2] = wave(std::sin((u + v) * 6.0f + 0.7f * b + 4.0f));
    }
  }
  const std::uint32_t x0 = box_origin(box.x);
  const std::uint32_t y0 = box_origin(box.y);
  const std::uint32_t size = static_cast<std::uint32_t>(kBoxSize);
  // The box is drawn over the background and clipped at the right and bottom edges. Its outer 2
  // pixels are dark (10) and its inside is white.
  for (std::uint32_t row = y0; row < std::min(y0 + size, height); ++row) {
    for (std::uint32_t column = x0; column < std::min(x0 + size, width); ++column) {
      const bool border = row < y0 + 2 || row + 2 >= y0 + size || column < x0 + 2 || column + 2 >= x0 + size;
      const std::uint8_t shade = border ? 10 : 255;
      std::uint8_t* pixel = pixels.data() + (std::size_t{row} * width + column) * 3;
      pixel[0] = pixel[1] = pixel[2] = shade;
    }
  }
}

// Without --http only the terminal is used. With it, the browser page is used, plus the terminal
// when both is set.
CommandResult run_viewtest(const ViewtestArgs& args, ByteWriter& err, Style) {
  std::vector<viewer::BackendRequest> backends;
  if (args.http) {
    if (args.both) backends.emplace_back(viewer::TerminalRequest{});
    backends.emplace_back(viewer::HttpRequest{*args.http});
  } else {
    backends.emplace_back(viewer::TerminalRequest{});
  }
  auto opened = viewer::Viewer::open(backends, args.fps, viewer::ImageFormat::Jpeg, 80);
  if (!opened) co_return std::unexpected(ErrorChain(opened.error().message));
  auto outcome = co_await drive(*opened, args, err);
  // The viewer is closed before any error from drive is passed on.
  opened->close();
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return 0;
}

}  // namespace tovrel::cli
