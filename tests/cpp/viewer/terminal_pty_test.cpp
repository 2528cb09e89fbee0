// The terminal backend on a real pseudo-terminal standing in for standard input and output:
// raw mode, the alternate screen, a drawn frame, keys, a resize, and the terminal restored
// and the key thread joined on close (also run under the sanitizers).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/eventually.hpp"
#include "support/process_threads.hpp"
#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

using tovrel::testing::eventually;
using tovrel::testing::threads_named;

// Standard input and output on the slave side of a fresh 100 x 30 pseudo-terminal.
class PtyStdio {
 public:
  PtyStdio() {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    saved_in_ = ::dup(STDIN_FILENO);
    saved_out_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDIN_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
    ::setenv("TMUX", "pty-test", 1);  // half blocks, whatever terminal runs the tests
  }
  ~PtyStdio() {
    ::unsetenv("TMUX");
    if (master_ < 0) return;
    ::dup2(saved_in_, STDIN_FILENO);
    ::dup2(saved_out_, STDOUT_FILENO);
    for (int fd : {saved_in_, saved_out_, slave_, master_}) ::close(fd);
  }
  bool ok() const { return master_ >= 0; }
  int slave() const { return slave_; }

  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  void resize(unsigned short rows, unsigned short columns) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    ::ioctl(master_, TIOCSWINSZ, &size);
  }
  // Reads what the program wrote until `done` holds for everything read so far.
  bool read_until(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(output_)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 50);
      char buffer[65536];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1, slave_ = -1, saved_in_ = -1, saved_out_ = -1;
  std::string output_;
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(TerminalBackendInPty, DrawsReadsKeysRedrawsOnResizeAndRestores) {
  PtyStdio pty;
  ASSERT_TRUE(pty.ok());
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  auto viewer = Viewer::open({TerminalRequest{}}, 1000, ImageFormat::Jpeg, 75);
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->warnings().empty());
  EXPECT_GE(threads_named("tovrel-viewer-k"), 1);  // named by open itself
  termios raw{};
  ::tcgetattr(pty.slave(), &raw);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  viewer->set_sources({"front", "wrist"}, 0);
  HudState hud;
  hud.step = 7;
  hud.model_ms = 3.3;
  hud.env_ms = 12;
  hud.reward = 1.5;
  viewer->feed_hud(hud);
  viewer->feed_frame(std::vector<std::uint8_t>(4 * 2 * 3, 200), 4, 2, 3);
  const std::string hud_line =
      "\x1b[30;1H\x1b[2K\x1b[2mstep 7  |  model 3.3ms  env 12ms  0.0sps  |  R +1.50\x1b[0m";
  ASSERT_TRUE(pty.read_until([&](const std::string& out) { return contains(out, hud_line); })) << pty.output();
  EXPECT_TRUE(pty.output().starts_with("\x1b[?1049h\x1b[?25l\x1b[H\x1b[38;2;200;200;200;48;2;200;200;200m"));
  EXPECT_TRUE(contains(pty.output(), "\x1b[29;1H\x1b[2K\x1b[1m[front]\x1b[0m  wrist  "));

  pty.type("n");
  EXPECT_TRUE(eventually([&] { return viewer->take_skip(); }));
  pty.type("\x1b[C");
  EXPECT_TRUE(eventually([&] { return viewer->selected_source() == "wrist"; }));
  pty.resize(20, 60);  // the last frame is drawn again at the new size
  EXPECT_TRUE(pty.read_until([](const std::string& out) { return contains(out, "\x1b[20;1H\x1b[2K\x1b[2mstep 7"); }));
  EXPECT_TRUE(contains(pty.output(), "\x1b[19;1H\x1b[2K front  \x1b[1m[wrist]\x1b[0m "));
  EXPECT_FALSE(viewer->should_quit());
  pty.type("\x03");  // Ctrl-C is a key in raw mode
  EXPECT_TRUE(eventually([&] { return viewer->should_quit(); }));

  viewer->close();
  // Joined, though its task can stay listed for a moment after the join returns.
  EXPECT_TRUE(eventually([] { return threads_named("tovrel-viewer-k") == 0; }));
  EXPECT_TRUE(pty.read_until([](const std::string& out) { return out.ends_with("\x1b[?25h\x1b[?1049l"); }));
  termios after{};
  ::tcgetattr(pty.slave(), &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(TerminalBackendInPty, ATerminalThatStopsReadingNeverStallsTheCaller) {
  PtyStdio pty;
  ASSERT_TRUE(pty.ok());
  auto viewer = Viewer::open({TerminalRequest{}}, 1000000, ImageFormat::Jpeg, 75);
  ASSERT_TRUE(viewer);
  // Nobody reads the master side: the terminal's buffer fills within a few frames.
  std::vector<std::uint8_t> noise(320 * 240 * 3);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) viewer->feed_frame(noise, 320, 240, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // a hang, not a speed check
  const auto closing = std::chrono::steady_clock::now();
  viewer->close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([] { return threads_named("tovrel-viewer-k") == 0; }));
}

}  // namespace
}  // namespace tovrel::viewer
