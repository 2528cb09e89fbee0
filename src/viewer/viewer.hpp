// Front door of the viewer: `Viewer` shows, live, one frame per step of the selected source
// and a heads-up display, in the terminal (terminal_backend.hpp) and on a local web page
// (http_backend.hpp), and collects the user's requests (source, skip, quit) for the run's
// loop to poll. A backend that cannot start is a setup warning, never an error; frames fed
// faster than the draw rate, or unusable, are dropped. Every operation but close may be
// called from any thread at once; feeding never waits for the terminal or a browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "viewer/frame.hpp"
#include "viewer/http_backend.hpp"
#include "viewer/terminal_backend.hpp"
#include "viewer/terminal_images.hpp"
#include "viewer/viewer_shared.hpp"

namespace tovrel::viewer {

struct TerminalRequest {};
struct HttpRequest {
  std::uint16_t port = 0;
};
using BackendRequest = std::variant<TerminalRequest, HttpRequest>;

// Opening fails only when a backend's thread cannot be created.
struct ViewerError {
  std::string message;  // "spawn tovrel-viewer key thread", "spawn tovrel-viewer http thread"
};

class Viewer {
 public:
  // Backends start in list order; fps 0 counts as 1; quality is JPEG's 1..100 (0 is 1).
  static std::expected<Viewer, ViewerError> open(const std::vector<BackendRequest>& backends, std::uint32_t fps,
                                                  ImageFormat format, std::uint8_t quality);
  // As open, with the monotonic clock the throttle reads (tests drive it by hand).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static std::expected<Viewer, ViewerError> open(const std::vector<BackendRequest>& backends, std::uint32_t fps,
                                                  ImageFormat format, std::uint8_t quality, Clock clock);

  Viewer(Viewer&&) noexcept;
  Viewer& operator=(Viewer&&) noexcept;
  ~Viewer();

  // One HWC frame (8 bits per channel; 1, 3, 4 or more channels) of the selected source.
  void feed_frame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                  std::uint32_t channels);
  // Replaces the HUD; its fps is the viewer's draw rate, whatever the record says.
  void feed_hud(HudState hud);
  void set_sources(std::vector<std::string> labels, std::uint64_t default_index);
  std::optional<std::string> selected_source() const;
  bool wants_frame() const;
  bool should_quit() const;
  bool take_skip();
  std::vector<std::string> warnings() const;
  // The bound HTTP port, when the page is served.
  std::optional<std::uint16_t> http_port() const;
  // Stops both backends: the key thread and the HTTP thread are joined and the terminal is
  // restored before it returns. Idempotent; afterwards every feed does nothing.
  void close();

  std::chrono::nanoseconds min_interval() const;
  double draw_fps() const;

 private:
  struct State;
  explicit Viewer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovrel::viewer
