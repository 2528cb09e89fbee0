/*
 * Implements Viewer on a heap State owned through one pointer. open builds the shared record and
 * starts the terminal and HTTP backends, turning their failures into warnings or an error.
 * feed_frame throttles to the draw rate, converts the pixels and hands the frame to the terminal
 * and, encoded, to the HTTP slot. The other methods read or write the shared record, which the
 * backends' threads update from user input. After close, every method returns its empty value.
 */
#include "viewer/viewer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovrel::viewer {

// Any format other than Png is reported as JPEG.
const char* content_type(ImageFormat format) { return format == ImageFormat::Png ? "image/png" : "image/jpeg"; }

struct Viewer::State {
  std::shared_ptr<ViewerShared> shared;
  std::vector<std::string> warnings;
  std::chrono::nanoseconds min_interval{0};
  ImageFormat format = ImageFormat::Jpeg;
  std::uint8_t quality = 75;
  Clock clock;

  // Held while a frame is handed to the backends and while they are stopped.
  std::mutex backends_mutex;
  std::unique_ptr<TerminalBackend> terminal;
  std::unique_ptr<HttpBackend> http;

  mutable std::mutex timing_mutex;  // taken before rate_mutex when both are held
  std::optional<std::chrono::steady_clock::time_point> last_draw;
  mutable std::mutex rate_mutex;
  double draw_fps = 0.0;
};

Viewer::Viewer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Viewer::Viewer(Viewer&&) noexcept = default;
Viewer& Viewer::operator=(Viewer&& other) noexcept {
  if (this != &other) {
    // The current backends are stopped and their state dropped before the other viewer's state is
    // taken.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Viewer::~Viewer() { close(); }

std::expected<Viewer, ViewerError> Viewer::open(const std::vector<BackendRequest>& backends, std::uint32_t fps,
                                                ImageFormat format, std::uint8_t quality) {
  return open(backends, fps, format, quality, [] { return std::chrono::steady_clock::now(); });
}

std::expected<Viewer, ViewerError> Viewer::open(const std::vector<BackendRequest>& backends, std::uint32_t fps,
                                                ImageFormat format, std::uint8_t quality, Clock clock) {
  auto state = std::make_unique<State>();
  state->shared = std::make_shared<ViewerShared>(format);
  state->format = format;
  state->quality = quality;
  state->clock = std::move(clock);
  // fps 30 gives llround(1e9 / 30) = 33333333 ns; fps 0 is raised to 1, a one-second interval.
  state->min_interval =
      std::chrono::nanoseconds(std::llround(1e9 / static_cast<double>(std::max<std::uint32_t>(fps, 1))));
  // A spawn failure stops what was started before it (the terminal is restored first).
  Viewer viewer(std::move(state));
  State& s = *viewer.state_;
  for (const BackendRequest& request : backends) {
    if (std::holds_alternative<TerminalRequest>(request)) {
      if (s.terminal) continue;  // each kind at most once
      auto started = start_terminal_backend(s.shared);
      // An error means only that the key thread could not be created; a null pointer means no
      // usable terminal and becomes a warning.
      if (!started) return std::unexpected(ViewerError{started.error()});
      if (*started) {
        s.terminal = std::move(*started);
      } else {
        s.warnings.emplace_back("terminal backend unavailable (stdout not a TTY?)");
      }
    } else {
      if (s.http) continue;
      const std::uint16_t port = std::get<HttpRequest>(request).port;
      auto started = start_http_backend(port, s.shared);
      if (started) {
        s.http = std::move(*started);
      } else if (started.error().spawn_failed) {
        return std::unexpected(ViewerError{started.error().text});
      } else {
        s.warnings.push_back(fmt::format("HTTP backend failed to bind port {}: {}", port, started.error().text));
      }
    }
  }
  return viewer;
}

void Viewer::feed_frame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        std::uint32_t channels) {
  if (!state_) return;
  State& s = *state_;
  {
    std::lock_guard timing(s.timing_mutex);
    const auto now = s.clock();
    // Too soon after the last accepted frame: dropped without touching the rate.
    if (s.last_draw && now - *s.last_draw < s.min_interval) return;
    if (s.last_draw) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *s.last_draw).count();
      // Whole seconds and the remainder are converted separately. The rate is an exponential
      // average: from 30 fps, a 50 ms gap (20 fps) gives 0.85 * 30 + 0.15 * 20 = 28.5; the first
      // gap sets it directly.
      const double d = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
      if (d > 0) {
        std::lock_guard rate(s.rate_mutex);
        const double r = 1.0 / d;
        s.draw_fps = s.draw_fps <= 0 ? r : 0.85 * s.draw_fps + 0.15 * r;
      }
    }
    // Recorded before conversion, so a frame that fails to convert still uses up its interval.
    s.last_draw = now;
  }
  auto converted = rgb_frame_from_hwc(pixels, width, height, channels);
  if (!converted) return;
  auto frame = std::make_shared<const RgbFrame>(std::move(*converted));
  // Held through the HTTP encoding, so close cannot destroy a backend while this frame is handed
  // over.
  std::lock_guard backends(s.backends_mutex);
  if (s.terminal) s.terminal->push(frame);
  if (s.http) {
    // On an encoding failure the HTTP slot keeps its previous image.
    if (auto encoded = encode_frame_image(*frame, s.format == ImageFormat::Png, s.quality)) {
      std::lock_guard slot(s.shared->frame_mutex);
      s.shared->frame = std::move(*encoded);
    }
  }
}

void Viewer::feed_hud(HudState hud) {
  if (!state_) return;
  {
    std::lock_guard rate(state_->rate_mutex);
    hud.fps = state_->draw_fps;
  }
  std::lock_guard lock(state_->shared->hud_mutex);
  state_->shared->hud = std::move(hud);
}

void Viewer::set_sources(std::vector<std::string> labels, std::uint64_t default_index) {
  if (!state_) return;
  ViewerShared& shared = *state_->shared;
  std::size_t n = 0;
  {
    std::lock_guard lock(shared.sources_mutex);
    shared.sources = std::move(labels);
    n = shared.sources.size();
  }
  // Clamped to the last label; an empty list stores 0, which selected_source then reports as none.
  shared.selected.store(std::min<std::uint64_t>(default_index, n == 0 ? 0 : n - 1));
}

std::optional<std::string> Viewer::selected_source() const {
  if (!state_) return std::nullopt;
  ViewerShared& shared = *state_->shared;
  std::lock_guard lock(shared.sources_mutex);
  const std::uint64_t selected = shared.selected.load();
  if (selected < shared.sources.size()) return shared.sources[selected];
  return std::nullopt;
}

bool Viewer::wants_frame() const {
  if (!state_) return false;
  std::lock_guard timing(state_->timing_mutex);
  // The same test feed_frame applies, without recording a draw; true before the first frame.
  return !state_->last_draw || state_->clock() - *state_->last_draw >= state_->min_interval;
}

bool Viewer::should_quit() const { return state_ && state_->shared->quit.load(); }

// exchange clears the flag, so each skip request is reported once.
bool Viewer::take_skip() { return state_ && state_->shared->skip.exchange(false); }

std::vector<std::string> Viewer::warnings() const { return state_ ? state_->warnings : std::vector<std::string>{}; }

std::optional<std::uint16_t> Viewer::http_port() const {
  if (!state_ || !state_->http) return std::nullopt;
  return state_->http->port();
}

std::chrono::nanoseconds Viewer::min_interval() const {
  return state_ ? state_->min_interval : std::chrono::nanoseconds(0);
}

double Viewer::draw_fps() const {
  if (!state_) return 0.0;
  std::lock_guard rate(state_->rate_mutex);
  return state_->draw_fps;
}

void Viewer::close() {
  if (!state_) return;
  {
    std::lock_guard backends(state_->backends_mutex);
    // Both stop under backends_mutex, so no feed_frame can push at the same time; the HTTP backend
    // closes first.
    if (state_->http) state_->http->close();
    if (state_->terminal) state_->terminal->stop();
    state_->http.reset();
    state_->terminal.reset();
  }
  state_.reset();
}

}  // namespace tovrel::viewer
