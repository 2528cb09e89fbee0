// The terminal backend: the latest frame over all but the last two rows of the terminal,
// the source tabs and key legend on the row before last, the HUD on the last row. Raw mode
// and the alternate screen are on while it runs. One thread, "tovrel-viewer-k", reads keys
// (source selection, skip, quit; Ctrl-C arrives as a key and becomes a quit request), notices
// resizes and does all drawing, so that a terminal that stops reading never stalls the caller:
// `push` only replaces the pending frame, and frames the terminal cannot take are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "viewer/frame.hpp"
#include "viewer/terminal_images.hpp"
#include "viewer/viewer_shared.hpp"

namespace tovrel::viewer {

// ---- Pure pieces of a draw, for a terminal of `columns` x `rows` cells ----

// The HUD text fitted to `columns` characters: segments are dropped (size, chunk, timing)
// until it fits; progress and result always remain.
std::string hud_line_text(const HudState& hud, std::uint32_t columns);
// The tabs line's content: each label (the selected one bold in brackets), then the legend.
std::string tabs_line_text(const std::vector<std::string>& sources, std::uint64_t selected);
// One complete redraw: cursor home, the image, the tabs line and the HUD line.
std::string compose_terminal_frame(InlineImageMode mode, const RgbFrame& frame, ViewerShared& shared,
                                   std::uint16_t columns, std::uint16_t rows,
                                   std::atomic<std::uint64_t>& kitty_counter);

// ---- Keys ----

enum class KeyCode { Character, Escape, Left, Right, Up, Down, Tab, Enter, Backspace, Other };

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t character = 0;  // for KeyCode::Character
  bool control = false;
  bool alt = false;
};

// Decodes the bytes a terminal in raw mode sends (a lone ESC is the Escape key).
std::vector<KeyEvent> parse_terminal_keys(std::string_view bytes);
// Esc, q, Q, Ctrl-C, Ctrl-D: quit. n, N: skip. Left / Right, Tab, space: previous / next
// source, wrapping. 1-9: that source when it exists. Any other key clamps the selection.
void apply_key(const KeyEvent& key, ViewerShared& shared);

// ---- The backend ----

class TerminalBackend {
 public:
  struct Terminal;  // the terminal's descriptors and saved settings

  TerminalBackend(std::shared_ptr<ViewerShared> shared, std::unique_ptr<Terminal> terminal, InlineImageMode mode);
  ~TerminalBackend();
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  // Keeps the frame for redraws and has the key thread draw it; a frame not yet drawn when
  // the next one arrives is replaced. Cheap: no drawing on the calling thread.
  void push(std::shared_ptr<const RgbFrame> frame);
  // Ends the key thread (within one 100 ms wait) and restores the terminal: cursor shown,
  // main screen back, raw mode off. Idempotent.
  void stop();

  InlineImageMode mode() const noexcept { return mode_; }

 private:
  friend std::expected<std::unique_ptr<TerminalBackend>, std::string> start_terminal_backend(
      std::shared_ptr<ViewerShared> shared);
  void key_loop();
  void draw(const RgbFrame& frame);
  bool write_all(std::string_view bytes);

  std::shared_ptr<ViewerShared> shared_;
  std::unique_ptr<Terminal> terminal_;
  InlineImageMode mode_;
  std::atomic<bool> running_{true};
  std::mutex frame_mutex_;
  std::shared_ptr<const RgbFrame> last_frame_;
  bool frame_pending_ = false;
  std::thread thread_;
  bool stopped_ = false;
};

// Raw mode on the process's terminal (standard output must be one), alternate screen,
// hidden cursor, then the key thread. Nothing (and nothing changed) when there is no
// usable terminal; an error text only when the thread cannot be created, after the
// terminal has been restored.
std::expected<std::unique_ptr<TerminalBackend>, std::string> start_terminal_backend(
    std::shared_ptr<ViewerShared> shared);

}  // namespace tovrel::viewer
