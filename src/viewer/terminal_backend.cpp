/*
 * Draws frames with a tab line and HUD in the terminal and turns keypresses into changes on
 * `ViewerShared`. `start_terminal_backend` puts the terminal in raw mode, opens a non-blocking
 * output descriptor, switches screens and starts `key_loop` on its own thread. `push` stores the
 * newest frame under `frame_mutex_` and writes to a wake pipe. `key_loop` polls the keyboard and
 * that pipe, applies keys through `parse_terminal_keys` and `apply_key`, and redraws with
 * `compose_terminal_frame` when a frame is pending or the size changed. `stop` ends the loop,
 * joins the thread, then restores the screen and the saved mode.
 */
#include "viewer/terminal_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>

#include "base/unicode.hpp"

namespace tovrel::viewer {

namespace {

// Labels and outcomes come from environments: control characters would steer the terminal
// (C0 and C1 controls become "?"), and malformed UTF-8 becomes U+FFFD.
std::string printable(std::string_view text) {
  return unicode::replace_control_characters(text, {.replacement = "?", .repair_malformed = true});
}

// One decimal below 10 ms: 2.345 shows as "2.3ms" and 12.6 as "13ms".
std::string milliseconds_text(double value) {
  return value < 10.0 ? fmt::format("{:.1f}ms", value) : fmt::format("{:.0f}ms", value);
}

// Negative or NaN seconds show as 0:00, since neither passes `seconds > 0`. 2^64 and above
// saturate instead of overflowing the cast. Example: 75 s gives 1:15 and 3725 s gives 1:02:05.
std::string elapsed_text(double seconds) {
  std::uint64_t s = 0;
  if (seconds >= 18446744073709551616.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else if (seconds > 0) {
    s = static_cast<std::uint64_t>(seconds);
  }
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace

// Drops lower-priority segments until the line fits. Level 4 keeps all, 3 drops size and fps, 1
// drops the chunk, and 0 also drops the timing. The level-0 line is returned even if still too
// wide, and width counts code points, so wide characters can still overflow.
std::string hud_line_text(const HudState& hud, std::uint32_t columns) {
  struct Segment {
    std::string text;
    int priority;
  };
  std::vector<Segment> segments;
  std::string progress;
  // An episode count of 0 leaves the ep part out; likewise a negative seed is omitted below.
  if (hud.episodes > 0) progress += fmt::format("ep {}/{}  ", hud.episode, hud.episodes);
  progress += fmt::format("step {}", hud.step);
  if (hud.elapsed_s > 0) progress += "  " + elapsed_text(hud.elapsed_s);
  if (hud.seed >= 0) progress += fmt::format("  seed {}", hud.seed);
  segments.push_back({std::move(progress), 0});
  segments.push_back({fmt::format("model {}  env {}  {:.1f}sps", milliseconds_text(hud.model_ms),
                                  milliseconds_text(hud.env_ms), hud.sps),
                      1});
  // The chunk position is shown only when chunks hold more than one step.
  if (hud.chunk_len > 1) segments.push_back({fmt::format("chunk {}/{}", hud.chunk_pos, hud.chunk_len), 3});
  std::string result = fmt::format("R {:+.2f}", hud.reward);
  if (!hud.outcome.empty()) result += "  " + printable(hud.outcome);
  segments.push_back({std::move(result), 0});
  if (hud.width != 0) segments.push_back({fmt::format("{}x{}  {:.0f}fps", hud.width, hud.height, hud.fps), 4});

  auto joined = [&](int level) {
    std::string text;
    for (const Segment& segment : segments) {
      if (segment.priority > level) continue;
      if (!text.empty()) text += "  |  ";
      text += segment.text;
    }
    return text;
  };
  for (int level : {4, 3, 1}) {
    std::string text = joined(level);
    if (unicode::count_code_points(text) <= columns) return text;
  }
  return joined(0);
}

// The selected source is bold inside brackets and the others are padded with spaces. Labels pass
// through `printable`, so they cannot carry escape sequences.
std::string tabs_line_text(const std::vector<std::string>& sources, std::uint64_t selected) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i == selected) {
      out += fmt::format("\x1b[1m[{}]\x1b[0m ", printable(sources[i]));
    } else {
      out += fmt::format(" {}  ", printable(sources[i]));
    }
  }
  out += "\x1b[2m   \xc2\xb7  n skip ep  \xc2\xb7  q quit\x1b[0m";
  return out;
}

// For r rows, the image is drawn from the home position through row r-2, the tabs on row r-1 and
// the HUD on row r. The `max` calls keep each at least 1, so a 1-row terminal writes all three on
// row 1 instead of underflowing.
std::string compose_terminal_frame(InlineImageMode mode, const RgbFrame& frame, ViewerShared& shared,
                                   std::uint16_t columns, std::uint16_t rows,
                                   std::atomic<std::uint64_t>& kitty_counter) {
  const std::uint32_t r = rows;
  std::string out = "\x1b[H";
  encode_terminal_image(mode, frame, columns, static_cast<std::uint16_t>(std::max<std::uint32_t>(r, 3) - 2), out,
                        kitty_counter);
  // `sources` is read directly, so the lock stays held while the tab line is built; `selected` and
  // the HUD are read during the same hold.
  std::lock_guard sources_lock(shared.sources_mutex);
  const std::uint64_t selected = shared.selected.load();
  const HudState hud = shared.hud_copy();
  // Each line is cleared before it is written, so a shorter line leaves no tail of the previous
  // one.
  fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K", std::max<std::uint32_t>(r, 2) - 1);
  out += tabs_line_text(shared.sources, selected);
  fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[2K\x1b[2m{}\x1b[0m", std::max<std::uint32_t>(r, 1),
                 hud_line_text(hud, columns));
  return out;
}

// Parses in one pass. An escape sequence cut off at the end of the buffer stops parsing and its
// bytes are lost, since the caller keeps no leftovers.
std::vector<KeyEvent> parse_terminal_keys(std::string_view bytes) {
  std::vector<KeyEvent> keys;
  std::size_t i = 0;
  auto character = [](char32_t c, bool control = false, bool alt = false) {
    return KeyEvent{KeyCode::Character, c, control, alt};
  };
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0x1b) {
      // A lone ESC at the end of the buffer is taken as the Escape key, not a prefix.
      if (i + 1 == bytes.size()) {
        keys.push_back({KeyCode::Escape});
        ++i;
        continue;
      }
      const char next = bytes[i + 1];
      if (next == '[' || next == 'O') {
        // CSI or SS3: parameters, then one final byte in 0x40..0x7e.
        std::size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
        if (end >= bytes.size()) break;  // incomplete: dropped
        const char final_byte = bytes[end];
        const KeyCode code = final_byte == 'A'   ? KeyCode::Up
                             : final_byte == 'B' ? KeyCode::Down
                             : final_byte == 'C' ? KeyCode::Right
                             : final_byte == 'D' ? KeyCode::Left
                                                 : KeyCode::Other;
        // Focus reports and mouse reports are not keys.
        const bool ignored = next == '[' && (final_byte == 'I' || final_byte == 'O' || final_byte == 'M' ||
                                             final_byte == 'm' || final_byte == '<');
        if (!ignored) keys.push_back({code});
        i = end + 1;
        continue;
      }
      // For two ESCs the first is Escape, and `i` advances by one so the second is parsed again as
      // a possible prefix.
      if (next == 0x1b) {
        keys.push_back({KeyCode::Escape});
        ++i;
        continue;
      }
      // ESC before a key is that key with Alt.
      auto rest = parse_terminal_keys(bytes.substr(i + 1, 1));
      for (KeyEvent& key : rest) {
        key.alt = true;
        keys.push_back(key);
      }
      i += 2;
      continue;
    }
    // Tab, Enter and Backspace are tested before the Ctrl-letter range, so bytes 0x08, 0x09, 0x0a
    // and 0x0d never become Ctrl+h, i, j or m.
    if (byte == 0x09) {
      keys.push_back({KeyCode::Tab});
    } else if (byte == 0x0d || byte == 0x0a) {
      keys.push_back({KeyCode::Enter});
    } else if (byte == 0x7f || byte == 0x08) {
      keys.push_back({KeyCode::Backspace});
    } else if (byte >= 0x01 && byte <= 0x1a) {
      // Example: byte 0x03 becomes "c" with `control`, which `apply_key` treats as quit.
      keys.push_back(character(static_cast<char32_t>('a' + byte - 1), true));
    } else if (byte < 0x20) {
      keys.push_back({KeyCode::Other});
    } else if (byte < 0x80) {
      keys.push_back(character(byte));
    } else {
      // One UTF-8 character: only ASCII keys mean anything here.
      std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
      keys.push_back(character(0xfffd));
      i += std::min(length, bytes.size() - i);
      continue;
    }
    ++i;
  }
  return keys;
}

// Quit and skip are checked before selection. Selection wraps: with 3 sources Left from 0 gives 2
// and Right from 2 gives 0. Digits 1 to 9 pick that position only when it exists.
void apply_key(const KeyEvent& key, ViewerShared& shared) {
  const bool is_char = key.code == KeyCode::Character;
  const char32_t c = key.character;
  if (key.code == KeyCode::Escape || (is_char && (c == 'q' || c == 'Q')) ||
      (is_char && key.control && (c == 'c' || c == 'd'))) {
    shared.quit.store(true);
    return;
  }
  if (is_char && (c == 'n' || c == 'N')) {
    shared.skip.store(true);
    return;
  }
  const std::uint64_t n = shared.source_count();
  if (n == 0) return;
  // `selected` can point past the end if the source list shrank, so it is clamped before stepping.
  const std::uint64_t current = std::min<std::uint64_t>(shared.selected.load(), n - 1);
  std::uint64_t next = current;
  if (key.code == KeyCode::Left) {
    next = (current + n - 1) % n;
  } else if (key.code == KeyCode::Right || key.code == KeyCode::Tab || (is_char && c == ' ')) {
    next = (current + 1) % n;
  } else if (is_char && c >= '1' && c <= '9') {
    const std::uint64_t k = c - '1';
    next = k < n ? k : current;
  }
  // Stored even when unchanged, which also writes back the clamped value.
  shared.selected.store(next);
}

// ---- Terminal I/O ----

struct TerminalBackend::Terminal {
  int input = -1;   // where keys are read; raw mode is set here
  int output = -1;  // a non-blocking descriptor of standard output's terminal
  int wake_read = -1;
  int wake_write = -1;
  // The mode from before raw mode was set; `restore_mode` puts it back.
  termios saved{};

  ~Terminal() {
    for (int fd : {input, output, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Falls back to 80x24 when the size request fails or reports a zero dimension.
  std::pair<std::uint16_t, std::uint16_t> size() const {
    winsize ws{};
    if (::ioctl(output, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
    return {80, 24};
  }
  void restore_mode() const { ::tcsetattr(input, TCSANOW, &saved); }
};

namespace {

// A descriptor of the terminal behind standard output with its own file status flags, so it
// can be non-blocking without changing the process's standard output. The plain duplicate
// (blocking) when the terminal cannot be reopened.
int open_output() {
  // Opening the path creates a new open file description, so O_NONBLOCK applies to it alone; a
  // duplicate would share status flags with standard output.
  int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && ::isatty(fd)) return fd;
  if (fd >= 0) ::close(fd);
  return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
}

// Writes everything, waiting for the terminal between partial writes for as long as
// `keep_going` says.
bool write_to(int fd, std::string_view bytes, const std::function<bool()>& keep_going) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // When the output is full, wait up to 100 ms for room, then ask `keep_going`. A stalled
    // terminal therefore holds the caller no longer than the caller's own limit.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (!keep_going()) return false;
      continue;
    }
    // Any other error gives up, and bytes already written stay written.
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<TerminalBackend>, std::string> start_terminal_backend(
    std::shared_ptr<ViewerShared> shared) {
  // A null pointer, not an error, means no terminal backend; here standard output is not a
  // terminal.
  if (!::isatty(STDOUT_FILENO)) return nullptr;
  auto terminal = std::make_unique<TerminalBackend::Terminal>();
  // Keys come from standard input when it is a terminal, else from the controlling terminal, so
  // piped input still leaves the keyboard usable.
  terminal->input = ::isatty(STDIN_FILENO) ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                           : ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (terminal->input < 0 || ::tcgetattr(terminal->input, &terminal->saved) != 0) return nullptr;
  // A background job (`python run.py &`) that sets the terminal's mode is stopped by SIGTTOU;
  // it gets no terminal backend instead. A terminal that is not the controlling one has no
  // foreground group to ask about and cannot stop the process.
  for (int fd : {terminal->input, STDOUT_FILENO}) {
    const pid_t foreground = ::tcgetpgrp(fd);
    if (foreground >= 0 && foreground != ::getpgrp()) return nullptr;
  }
  termios raw = terminal->saved;
  ::cfmakeraw(&raw);
  // Raw mode turns off echo, line buffering and signal keys, which is why `apply_key` handles
  // Ctrl+C and Ctrl+D itself.
  if (::tcsetattr(terminal->input, TCSANOW, &raw) != 0) return nullptr;
  terminal->output = open_output();
  int wake[2];
  // From here on every failure restores the saved mode, because the terminal is already raw.
  if (terminal->output < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    terminal->restore_mode();
    return nullptr;
  }
  terminal->wake_read = wake[0];
  terminal->wake_write = wake[1];
  // The setup write gets 2 s; a terminal that accepts nothing in that time is given up on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Switches to the alternate screen and hides the cursor; `stop` undoes both in reverse order.
  if (!write_to(terminal->output, "\x1b[?1049h\x1b[?25l", [&] { return std::chrono::steady_clock::now() < deadline; })) {
    terminal->restore_mode();
    return nullptr;
  }
  const InlineImageMode mode = detect_inline_images();
  auto backend = std::make_unique<TerminalBackend>(std::move(shared), std::move(terminal), mode);
  try {
    // The thread gets a raw pointer; `stop`, which the destructor calls, joins it before the
    // backend is destroyed.
    backend->thread_ = std::thread([raw_backend = backend.get()] { raw_backend->key_loop(); });
    // Named from here so the name is in place when open returns (Linux keeps 15 bytes).
    ::pthread_setname_np(backend->thread_.native_handle(), "tovrel-viewer-k");
  } catch (const std::system_error&) {
    // With `running_` false, `stop` restores the screen and mode and finds no thread to join.
    backend->running_ = false;
    backend->stop();
    return std::unexpected(std::string("spawn tovrel-viewer key thread"));
  }
  return backend;
}

TerminalBackend::TerminalBackend(std::shared_ptr<ViewerShared> shared, std::unique_ptr<Terminal> terminal,
                                 InlineImageMode mode)
    : shared_(std::move(shared)), terminal_(std::move(terminal)), mode_(mode) {}

TerminalBackend::~TerminalBackend() { stop(); }

// Only the newest frame is kept: frames pushed faster than they are drawn replace each other
// rather than queue.
void TerminalBackend::push(std::shared_ptr<const RgbFrame> frame) {
  {
    std::lock_guard lock(frame_mutex_);
    last_frame_ = std::move(frame);
    frame_pending_ = true;
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(terminal_->wake_write, &byte, 1);  // a full pipe already wakes
}

bool TerminalBackend::write_all(std::string_view bytes) {
  // Waits on a full terminal only while `running_` holds, so `stop` is not held up behind a stuck
  // draw.
  return write_to(terminal_->output, bytes, [this] { return running_.load(); });
}

void TerminalBackend::draw(const RgbFrame& frame) {
  const auto [columns, rows] = terminal_->size();
  write_all(compose_terminal_frame(mode_, frame, *shared_, columns, rows, kitty_frame_counter()));
}

void TerminalBackend::key_loop() {
  // Tracked so that a resize alone redraws the last frame.
  auto last_size = terminal_->size();
  char buffer[256];
  bool input_open = true;
  while (running_.load()) {
    pollfd fds[2] = {{input_open ? terminal_->input : -1, POLLIN, 0}, {terminal_->wake_read, POLLIN, 0}};
    // The 100 ms timeout lets the loop notice resizes and a cleared `running_` even without a wake
    // byte.
    const int ready = ::poll(fds, 2, 100);
    if (!running_.load()) break;
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      // Drains every wake byte; the pipe is non-blocking, so the loop ends when it is empty.
      while (::read(terminal_->wake_read, buffer, sizeof buffer) > 0) {
      }
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      // A read can end mid-sequence, in which case `parse_terminal_keys` drops the partial escape.
      const ssize_t n = ::read(terminal_->input, buffer, sizeof buffer);
      if (n > 0) {
        for (const KeyEvent& key : parse_terminal_keys(std::string_view(buffer, static_cast<std::size_t>(n)))) {
          apply_key(key, *shared_);
        }
      }
    } else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      // The terminal went away: keep serving frames and wakes without spinning on it.
      input_open = false;
    }
    std::shared_ptr<const RgbFrame> frame;
    const auto size = terminal_->size();
    {
      std::lock_guard lock(frame_mutex_);
      // The frame is taken under the lock but drawn after release, so `push` never waits on a slow
      // terminal.
      if (frame_pending_ || size != last_size) frame = last_frame_;
      frame_pending_ = false;
    }
    last_size = size;
    if (frame) draw(*frame);
  }
}

void TerminalBackend::stop() {
  // `stopped_` makes `stop` idempotent, so an explicit call followed by the destructor's does
  // nothing twice.
  if (stopped_) return;
  stopped_ = true;
  running_.store(false);
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(terminal_->wake_write, &byte, 1);
  // Joining first keeps the key thread's last draw from interleaving with the restore sequences.
  if (thread_.joinable()) thread_.join();
  // One 1 s budget covers both writes; the screen switch is sent only if showing the cursor
  // succeeded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (write_to(terminal_->output, "\x1b[?25h", [&] { return std::chrono::steady_clock::now() < deadline; })) {
    write_to(terminal_->output, "\x1b[?1049l", [&] { return std::chrono::steady_clock::now() < deadline; });
  }
  // The mode is restored even when the writes failed.
  terminal_->restore_mode();
}

}  // namespace tovrel::viewer
