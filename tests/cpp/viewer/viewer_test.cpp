// The viewer core with a clock driven by hand: the draw throttle and draw-rate estimate,
// the HUD's fps, sources and selection, the skip and quit requests, and the warnings of
// backends that cannot start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "viewer/http_client.hpp"
#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000s);
  Viewer::Clock function() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds step) const { *now += step; }
};

Viewer open_with(const ManualClock& clock, std::uint32_t fps, std::vector<BackendRequest> backends = {}) {
  auto viewer = Viewer::open(backends, fps, ImageFormat::Png, 75, clock.function());
  EXPECT_TRUE(viewer);
  return std::move(*viewer);
}

const std::vector<std::uint8_t> pixels(4 * 2 * 3, 7);

TEST(ViewerThrottle, IntervalIsOneOverFps) {
  ManualClock clock;
  EXPECT_EQ(open_with(clock, 0).min_interval(), 1s);
  EXPECT_EQ(open_with(clock, 30).min_interval(), 33333333ns);
  EXPECT_EQ(open_with(clock, 3).min_interval(), 333333333ns);
}

TEST(ViewerThrottle, DropsEarlyFramesAndBlendsTheDrawRate) {
  ManualClock clock;
  Viewer viewer = open_with(clock, 30);
  EXPECT_TRUE(viewer.wants_frame());
  viewer.feed_frame(pixels, 4, 2, 3);
  EXPECT_EQ(viewer.draw_fps(), 0.0);
  EXPECT_FALSE(viewer.wants_frame());
  clock.advance(10ms);
  viewer.feed_frame(pixels, 4, 2, 3);  // inside the interval: dropped untouched
  EXPECT_EQ(viewer.draw_fps(), 0.0);
  clock.advance(30ms);  // 40 ms after the first drawn frame
  EXPECT_TRUE(viewer.wants_frame());
  viewer.feed_frame(pixels, 4, 2, 3);
  EXPECT_DOUBLE_EQ(viewer.draw_fps(), 1.0 / 0.04);
  clock.advance(50ms);
  viewer.feed_frame(pixels, 4, 2, 3);
  EXPECT_DOUBLE_EQ(viewer.draw_fps(), 0.85 * 25.0 + 0.15 * 20.0);
  // An unusable frame still passes the throttle and counts as drawn.
  clock.advance(100ms);
  viewer.feed_frame(pixels, 4, 2, 2);
  EXPECT_DOUBLE_EQ(viewer.draw_fps(), 0.85 * (0.85 * 25.0 + 0.15 * 20.0) + 0.15 * 10.0);
  EXPECT_FALSE(viewer.wants_frame());
  clock.advance(34ms);
  EXPECT_TRUE(viewer.wants_frame());
}

TEST(ViewerHud, FpsIsTheDrawRateAtTheLastFeed) {
  ManualClock clock;
  auto viewer = Viewer::open({HttpRequest{0}}, 10, ImageFormat::Png, 75, clock.function());
  ASSERT_TRUE(viewer && viewer->http_port());
  const std::uint16_t port = *viewer->http_port();
  auto hud_fps = [&] {
    const std::string body = body_of(get(port, "/hud.json", "127.0.0.1:" + std::to_string(port)));
    const std::size_t at = body.find("\"fps\":");
    return body.substr(at + 6, body.find(',', at) - at - 6);
  };
  HudState hud;
  hud.fps = 99;
  hud.step = 3;
  viewer->feed_hud(hud);
  EXPECT_EQ(hud_fps(), "0.0");  // the caller's fps is never used
  viewer->feed_frame(pixels, 4, 2, 3);
  clock.advance(200ms);
  viewer->feed_frame(pixels, 4, 2, 3);
  EXPECT_EQ(hud_fps(), "0.0");  // frames drawn since the last HUD feed do not change it
  viewer->feed_hud(hud);
  EXPECT_EQ(hud_fps(), "5.0");
}

TEST(ViewerSources, SelectionIsClampedAndReadBack) {
  ManualClock clock;
  Viewer viewer = open_with(clock, 30);
  EXPECT_EQ(viewer.selected_source(), std::nullopt);
  viewer.set_sources({"a", "b", "c"}, 7);
  EXPECT_EQ(viewer.selected_source(), "c");
  viewer.set_sources({"front", "wrist"}, 5);
  EXPECT_EQ(viewer.selected_source(), "wrist");
  viewer.set_sources({}, 3);
  EXPECT_EQ(viewer.selected_source(), std::nullopt);
}

TEST(ViewerRequests, EmptyBackendListAcceptsEveryCall) {
  ManualClock clock;
  Viewer viewer = open_with(clock, 30);
  EXPECT_TRUE(viewer.warnings().empty());
  EXPECT_FALSE(viewer.should_quit());
  EXPECT_FALSE(viewer.take_skip());
  viewer.feed_frame(pixels, 4, 2, 3);
  viewer.feed_hud(HudState{});
  viewer.close();
  viewer.close();
  EXPECT_FALSE(viewer.wants_frame());
  viewer.feed_frame(pixels, 4, 2, 3);  // after close: nothing
  EXPECT_EQ(viewer.selected_source(), std::nullopt);
}

// Standard output redirected away from any terminal for the duration.
class NoTerminal {
 public:
  NoTerminal() : saved_(::dup(STDOUT_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~NoTerminal() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(ViewerOpen, BackendsThatCannotStartLeaveWarningsInOrder) {
  // A port that is certainly taken: the first viewer's.
  auto first = Viewer::open({HttpRequest{0}}, 30, ImageFormat::Jpeg, 75);
  ASSERT_TRUE(first && first->http_port());
  const std::uint16_t port = *first->http_port();
  std::optional<Viewer> viewer;
  {
    NoTerminal no_terminal;
    auto opened = Viewer::open({TerminalRequest{}, HttpRequest{port}}, 30, ImageFormat::Jpeg, 75);
    ASSERT_TRUE(opened);
    viewer.emplace(std::move(*opened));
  }
  const auto warnings = viewer->warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "terminal backend unavailable (stdout not a TTY?)");
  EXPECT_EQ(warnings[1], "HTTP backend failed to bind port " + std::to_string(port) +
                             ": Address already in use (os error 98)");
  EXPECT_EQ(viewer->warnings(), warnings);  // kept
}

}  // namespace
}  // namespace tovrel::viewer
