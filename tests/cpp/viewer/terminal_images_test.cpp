// Terminal image support detection, the cell fit, and the bytes of the three encoders.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

// Adapts the map to the getter detect_inline_images expects. A missing name gives nullopt, but a
// present empty value is still returned, so KITTY_WINDOW_ID set to "" counts.
InlineImageMode detect(const std::map<std::string, std::string>& variables) {
  return detect_inline_images([&](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

// A multiplexer sign (TMUX, STY, or TERM of screen-256color or tmux-256color) forces HalfBlocks
// before anything else is checked. Kitty follows from these TERM values, TERM_PROGRAM ghostty, or
// any KITTY_WINDOW_ID. Iterm2 follows from TERM_PROGRAM matched case-sensitively, so lowercase
// wezterm falls through to HalfBlocks.
TEST(DetectInlineImages, FollowsTheEnvironmentRulesInOrder) {
  using M = InlineImageMode;
  struct Case {
    std::map<std::string, std::string> variables;
    M expected;
  };
  const Case cases[] = {
      {{{"TERM", "xterm-kitty"}}, M::Kitty},
      {{{"TERM", "xterm-ghostty"}}, M::Kitty},
      {{{"TERM_PROGRAM", "ghostty"}}, M::Kitty},
      {{{"KITTY_WINDOW_ID", ""}}, M::Kitty},
      {{{"TERM_PROGRAM", "WezTerm"}}, M::Iterm2},
      {{{"TERM_PROGRAM", "iTerm.app"}}, M::Iterm2},
      {{{"TERM_PROGRAM", "mintty"}}, M::Iterm2},
      {{{"TERM_PROGRAM", "wezterm"}}, M::HalfBlocks},
      {{{"TERM", "xterm-256color"}}, M::HalfBlocks},
      {{{"TERM", "kitty\xff"}}, M::HalfBlocks},  // not UTF-8: empty
      {{}, M::HalfBlocks},
      // Inside a multiplexer nothing else counts.
      {{{"TMUX", ""}, {"TERM", "xterm-kitty"}}, M::HalfBlocks},
      {{{"STY", "1.pts"}, {"TERM_PROGRAM", "iTerm.app"}}, M::HalfBlocks},
      {{{"TERM", "screen-256color"}, {"KITTY_WINDOW_ID", "1"}}, M::HalfBlocks},
      {{{"TERM", "tmux-256color"}, {"TERM_PROGRAM", "WezTerm"}}, M::HalfBlocks},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect(c.variables), c.expected) << ::testing::PrintToString(c.variables);
  }
}

// Each text row holds two pixel rows. 640x480 in 100x40 allows 80 pixel rows; 100 columns need
// 100*480/640 = 75, which fits. In 100x28 only 56 pixel rows fit, giving 56*640/480 = 74.67, so 74
// columns. A zero-sized case gives at least 1x1, and a 3x1 frame is not enlarged.
TEST(FitCells, KeepsAspectWithinTheRectangle) {
  struct Case {
    std::uint32_t columns, rows, width, height, fit_columns, fit_pixel_rows;
  };
  const Case cases[] = {
      {100, 40, 640, 480, 100, 75},
      {100, 28, 640, 480, 74, 56},
      {200, 10, 64, 64, 20, 20},
      {0, 0, 0, 0, 1, 1},
      {10, 10, 3, 1, 3, 1},
  };
  for (const Case& c : cases) {
    const CellFit fit = fit_cells(c.columns, c.rows, c.width, c.height);
    EXPECT_EQ(fit.columns, c.fit_columns) << c.width << "x" << c.height << " in " << c.columns << "x" << c.rows;
    EXPECT_EQ(fit.pixel_rows, c.fit_pixel_rows) << c.width << "x" << c.height << " in " << c.columns << "x" << c.rows;
  }
}

RgbFrame flat_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbFrame frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
    frame.pixels[i] = r;
    frame.pixels[i + 1] = g;
    frame.pixels[i + 2] = b;
  }
  return frame;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one past each match start, so overlapping matches are counted too.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HalfBlocks, OneColourEscapePerRowForAFlatFrame) {
  std::atomic<std::uint64_t> counter{0};
  std::string out;
  // The colour never changes along a row, so each row gets one colour escape. Each cell gets one
  // glyph, each row ends with a reset and CRLF, and a final erase ends the output.
  encode_terminal_image(InlineImageMode::HalfBlocks, flat_frame(640, 480, 10, 20, 30), 100, 40, out, counter);
  // 640x480 in 100x40: 100 x 74 pixels, 37 text rows.
  EXPECT_EQ(count(out, "\x1b[38;2;10;20;30;48;2;10;20;30m"), 37u);
  EXPECT_EQ(count(out, "\x1b[38;2;"), 37u);
  EXPECT_EQ(count(out, "\xe2\x96\x80"), 37u * 100u);
  EXPECT_EQ(count(out, "\x1b[0m\r\n"), 37u);
  EXPECT_TRUE(out.ends_with("\x1b[0m\r\n\x1b[J"));
  out.clear();
  // The fit here is 74 columns by 56 pixel rows, so there are 28 text rows of 74 cells each.
  encode_terminal_image(InlineImageMode::HalfBlocks, flat_frame(640, 480, 1, 2, 3), 100, 28, out, counter);
  EXPECT_EQ(count(out, "\x1b[0m\r\n"), 28u);
  EXPECT_EQ(count(out, "\xe2\x96\x80"), 28u * 74u);
}

TEST(HalfBlocks, TopAndBottomPixelsBecomeForegroundAndBackground) {
  // The top pixel of each column sets the foreground (38) and the bottom pixel sets the background
  // (48). A new escape is written whenever the pair changes, so two appear here.
  RgbFrame frame{2, 2, {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 0}};  // red red / blue green
  std::atomic<std::uint64_t> counter{0};
  std::string out;
  encode_terminal_image(InlineImageMode::HalfBlocks, frame, 2, 1, out, counter);
  EXPECT_EQ(out,
            "\x1b[38;2;255;0;0;48;2;0;0;255m\xe2\x96\x80\x1b[38;2;255;0;0;48;2;0;255;0m\xe2\x96\x80\x1b[0m\r\n\x1b[J");
}

TEST(Kitty, AlternatesIdsStacksAboveAndDeletesThePrevious) {
  std::atomic<std::uint64_t> counter{0};
  const RgbFrame frame = flat_frame(64, 48, 5, 6, 7);  // placed in 64 x 24 cells
  std::string first, second;
  // The ids alternate between 1 and 2, and z takes the counter's value, which each image
  // increments. Each image then deletes the other id. 64x48 fits as 64 columns by 48 pixel rows,
  // which is 24 rows. The payload fits in one chunk, so m=0.
  encode_terminal_image(InlineImageMode::Kitty, frame, 100, 40, first, counter);
  encode_terminal_image(InlineImageMode::Kitty, frame, 100, 40, second, counter);
  const std::string payload = *terminal_png_payload(frame);
  ASSERT_LE(payload.size(), 4096u);
  EXPECT_EQ(first, "\x1b_Gf=100,a=T,i=1,q=2,c=64,r=24,z=0,C=1,m=0;" + payload + "\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\");
  EXPECT_EQ(second, "\x1b_Gf=100,a=T,i=2,q=2,c=64,r=24,z=1,C=1,m=0;" + payload + "\x1b\\\x1b_Ga=d,d=I,i=1,q=2\x1b\\");
}

TEST(Kitty, PlacementUsesTheCellFitOfTheFullSizeFrame) {
  std::atomic<std::uint64_t> counter{0};
  std::string out;
  encode_terminal_image(InlineImageMode::Kitty, flat_frame(640, 480, 1, 2, 3), 100, 40, out, counter);
  // The fit is 75 pixel rows, rounded up to r=38 cells. The payload exceeds one chunk, so the
  // first chunk says m=1.
  EXPECT_TRUE(out.starts_with("\x1b_Gf=100,a=T,i=1,q=2,c=100,r=38,z=0,C=1,m=1;")) << out.substr(0, 60);
  EXPECT_TRUE(out.ends_with("\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\"));
}

TEST(Kitty, SplitsThePayloadIntoChunksOf4096) {
  // Starting the counter at 7 shows the id comes from the counter: 7 gives i=2 and 8 gives i=1. A
  // continuation chunk carries only its m flag, and m=0 marks the last chunk.
  std::atomic<std::uint64_t> counter{7};
  std::string one, two;
  append_kitty_image(std::string(4096, 'A'), 3, 2, one, counter);
  EXPECT_EQ(one, "\x1b_Gf=100,a=T,i=2,q=2,c=3,r=2,z=7,C=1,m=0;" + std::string(4096, 'A') + "\x1b\\" +
                     "\x1b_Ga=d,d=I,i=1,q=2\x1b\\");
  append_kitty_image(std::string(4097, 'B'), 3, 2, two, counter);
  EXPECT_EQ(two, "\x1b_Gf=100,a=T,i=1,q=2,c=3,r=2,z=8,C=1,m=1;" + std::string(4096, 'B') + "\x1b\\" +
                     "\x1b_Gm=0;B\x1b\\\x1b_Ga=d,d=I,i=2,q=2\x1b\\");
}

TEST(TerminalPngPayload, CapsTheLargerSideAt1024) {
  // The first 32 base64 characters decode to 24 PNG bytes, with the width big-endian at 16 and the
  // height at 20. 2048x1024 is halved to 1024x512, and 3000x2 scales its height to 2*1024/3000 =
  // 0.68, which is kept at 1.
  auto decoded_size = [](const RgbFrame& frame) {
    const std::string text = *terminal_png_payload(frame);
    // Width and height sit in IHDR at bytes 16..23 of the PNG: base64 characters 20..32.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    // There are eight groups of four characters, each group giving three bytes.
    for (std::size_t i = 0; i + 4 <= 32; i += 4) {
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 4; ++k) v = (v << 6) | static_cast<std::uint32_t>(alphabet.find(text[i + k]));
      bytes.push_back(static_cast<std::uint8_t>(v >> 16));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    auto be = [&](std::size_t at) {
      return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
             bytes[at + 3];
    };
    return std::pair(be(16), be(20));
  };
  EXPECT_EQ(decoded_size(flat_frame(2048, 1024, 1, 1, 1)), std::pair(1024u, 512u));
  EXPECT_EQ(decoded_size(flat_frame(1024, 1024, 1, 1, 1)), std::pair(1024u, 1024u));
  EXPECT_EQ(decoded_size(flat_frame(3000, 2, 1, 1, 1)), std::pair(1024u, 1u));
}

TEST(Iterm2, SendsTheWholePayloadForTheRectangle) {
  std::atomic<std::uint64_t> counter{0};
  const RgbFrame frame = flat_frame(4, 2, 9, 9, 9);
  std::string out;
  encode_terminal_image(InlineImageMode::Iterm2, frame, 80, 22, out, counter);
  // iTerm2 gets the whole rectangle as width and height and leaves the aspect ratio to the
  // terminal. Images here carry no ids, so the counter stays at 0.
  EXPECT_EQ(out, "\x1b]1337;File=inline=1;width=80;height=22;preserveAspectRatio=1:" + *terminal_png_payload(frame) +
                     "\x07");
  EXPECT_EQ(counter.load(), 0u);
}

TEST(Base64, MatchesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  // One input byte gives two '=' padding characters, and two bytes give one.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // The explicit length of 3 keeps the trailing NUL, which the char pointer constructor would
  // drop.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace tovrel::viewer
