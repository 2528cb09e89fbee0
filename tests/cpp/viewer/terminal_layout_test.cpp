// The terminal backend's text: the HUD line and its fitting, the tabs line, the layout of a
// whole redraw, and the keys a raw-mode terminal sends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

// Builds the HUD shared by several tests. Only step, both timings and reward are set, so the line
// has just the progress, timing and result groups.
HudState sample_hud() {
  HudState hud;
  hud.step = 7;
  hud.model_ms = 3.3;
  hud.env_ms = 12;
  hud.reward = 1.5;
  return hud;
}

// With defaults, no episode, time, seed, chunk, outcome or size group appears, and 200 columns
// drops nothing. In the full case, 3725.5 s prints as 1:02:05 (3600 + 120 + 5.5, with the fraction
// cut), sps prints with one decimal, fps 29.6 prints as 30, and the negative reward keeps its
// sign.
TEST(HudLineText, ShowsOnlyWhatApplies) {
  EXPECT_EQ(hud_line_text(sample_hud(), 200), "step 7  |  model 3.3ms  env 12ms  0.0sps  |  R +1.50");
  HudState full = sample_hud();
  full.episode = 2;
  full.episodes = 10;
  full.elapsed_s = 3725.5;
  full.seed = 42;
  full.sps = 812.25;
  full.chunk_pos = 3;
  full.chunk_len = 8;
  full.reward = -0.25;
  full.outcome = "truncated";
  full.width = 640;
  full.height = 480;
  full.fps = 29.6;
  EXPECT_EQ(hud_line_text(full, 500),
            "ep 2/10  step 7  1:02:05  seed 42  |  model 3.3ms  env 12ms  812.2sps  |  chunk 3/8  |  "
            "R -0.25  truncated  |  640x480  30fps");
  // An all-default state still prints step, both timings, sps and a signed zero reward.
  HudState zero;
  EXPECT_EQ(hud_line_text(zero, 200), "step 0  |  model 0.0ms  env 0.0ms  0.0sps  |  R +0.00");
}

// Elapsed seconds are cut, not rounded: 59.9 gives 0:59 and 0.5 gives 0:00. From 3600 the hour
// form h:mm:ss is used. Zero, negative and NaN times add nothing after the step.
TEST(HudLineText, FormatsElapsedTime) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{59.9, "step 0  0:59"},     {3600, "step 0  1:00:00"}, {61, "step 0  1:01"},
                        {0.5, "step 0  0:00"},      {0, "step 0"},             {-3, "step 0"},
                        {std::nan(""), "step 0"},   {1e30, "step 0  5124095576030431:00:15"}};
  for (const Case& c : cases) {
    HudState hud;
    hud.elapsed_s = c.seconds;
    const std::string text = hud_line_text(hud, 20);  // progress and result only
    // Only the text before the first group separator is compared, which is the progress group.
    EXPECT_EQ(text.substr(0, text.find("  |  ")), c.text) << c.seconds;
  }
}

// Groups are dropped whole, in a fixed order, as the width shrinks: size and fps first, then
// chunk, then timing. Each limit is one column below a line's length, which forces exactly the
// next drop.
TEST(HudLineText, DropsSizeThenChunkThenTimingToFit) {
  HudState hud = sample_hud();
  hud.chunk_len = 4;
  hud.chunk_pos = 1;
  hud.width = 64;
  hud.height = 48;
  const std::string all = "step 7  |  model 3.3ms  env 12ms  0.0sps  |  chunk 1/4  |  R +1.50  |  64x48  0fps";
  const std::string no_size = "step 7  |  model 3.3ms  env 12ms  0.0sps  |  chunk 1/4  |  R +1.50";
  const std::string no_chunk = "step 7  |  model 3.3ms  env 12ms  0.0sps  |  R +1.50";
  const std::string minimal = "step 7  |  R +1.50";
  EXPECT_EQ(hud_line_text(hud, all.size()), all);
  EXPECT_EQ(hud_line_text(hud, all.size() - 1), no_size);
  EXPECT_EQ(hud_line_text(hud, no_size.size() - 1), no_chunk);
  EXPECT_EQ(hud_line_text(hud, no_chunk.size() - 1), minimal);
  EXPECT_EQ(hud_line_text(hud, 3), minimal);  // overflows rather than losing progress or result
  hud.outcome = "\xc3\xa9t\xc3\xa9";          // two-byte characters count once
  EXPECT_EQ(hud_line_text(hud, 25), "step 7  |  R +1.50  \xc3\xa9t\xc3\xa9");
}

// The selected label is bracketed and wrapped in bold and reset escapes. The dim legend ends the
// line, and with no labels it is the whole line. In the sanitising case, index 5 is past all three
// labels, so none is bracketed. ESC and the two-byte C1 control each become '?', and a lone
// invalid byte becomes a three-byte replacement while the valid two-byte character after it is
// kept.
TEST(TabsLineText, BoldsTheSelectedLabelAndEndsWithTheLegend) {
  const std::string legend = "\x1b[2m   \xc2\xb7  n skip ep  \xc2\xb7  q quit\x1b[0m";
  EXPECT_EQ(tabs_line_text({"front", "wrist"}, 1), " front  \x1b[1m[wrist]\x1b[0m " + legend);
  EXPECT_EQ(tabs_line_text({}, 0), legend);
  // A label cannot move the cursor or change colours.
  EXPECT_EQ(tabs_line_text({"a\x1b[2Jb", "c\xc2\x9b" "1m", "\xff\xc3\xa9"}, 5),
            " a?[2Jb   c?1m   \xef\xbf\xbd\xc3\xa9  " + legend);
}

// The 2x2 frame is uniform grey 50, so the first half-block cell sets foreground and background to
// 50,50,50 right after cursor home. On a 100x30 terminal, the tabs go on row 29 and the dimmed HUD
// on row 30. Each row is cleared before it is written, and the output ends with a reset.
TEST(ComposeTerminalFrame, PlacesImageTabsAndHud) {
  ViewerShared shared(ImageFormat::Png);
  shared.sources = {"front", "wrist"};
  shared.selected = 0;
  shared.hud = sample_hud();
  const RgbFrame frame{2, 2, std::vector<std::uint8_t>(12, 50)};
  std::atomic<std::uint64_t> counter{0};
  const std::string out = compose_terminal_frame(InlineImageMode::HalfBlocks, frame, shared, 100, 30, counter);
  EXPECT_TRUE(out.starts_with("\x1b[H\x1b[38;2;50;50;50;48;2;50;50;50m"));
  const std::size_t tabs = out.find("\x1b[29;1H\x1b[2K\x1b[1m[front]\x1b[0m  wrist  ");
  const std::size_t hud =
      out.find("\x1b[30;1H\x1b[2K\x1b[2mstep 7  |  model 3.3ms  env 12ms  0.0sps  |  R +1.50\x1b[0m");
  ASSERT_NE(tabs, std::string::npos);
  ASSERT_NE(hud, std::string::npos);
  EXPECT_LT(tabs, hud);
  EXPECT_TRUE(out.ends_with("\x1b[0m"));
  // One row: image on row 1, both text lines on row 1, the HUD last.
  const std::string tiny = compose_terminal_frame(InlineImageMode::HalfBlocks, frame, shared, 40, 1, counter);
  // With a single row, both text lines are clamped to row 1. The HUD is written after the tabs, so
  // it is the one left visible.
  EXPECT_NE(tiny.find("\x1b[1;1H\x1b[2K\x1b[1m[front]"), std::string::npos);
  EXPECT_NE(tiny.find("\x1b[1;1H\x1b[2K\x1b[2mstep 7"), std::string::npos);
  EXPECT_LT(tiny.find("[front]"), tiny.find("step 7"));
}

// Short wrapper so cases read as keys("...").
std::vector<KeyEvent> keys(std::string_view bytes) { return parse_terminal_keys(bytes); }

// one() checks that exactly one event came out and returns a default KeyEvent when none did, so
// front() is never called on an empty result. CSI and SS3 arrows both map to arrows, and the 1;5
// modifier is ignored. An unknown tilde sequence gives Other. A control byte gives its letter with
// control set, and ESC plus a letter gives that letter with alt set. A multibyte character reads
// as U+FFFD, a focus report yields nothing, and keys in one read come out in order.
TEST(ParseTerminalKeys, DecodesRawModeBytes) {
  auto one = [](std::string_view bytes) {
    const auto parsed = keys(bytes);
    EXPECT_EQ(parsed.size(), 1u) << ::testing::PrintToString(std::string(bytes));
    return parsed.empty() ? KeyEvent{} : parsed.front();
  };
  EXPECT_EQ(one("\x1b").code, KeyCode::Escape);
  EXPECT_EQ(one("\x1b[D").code, KeyCode::Left);
  EXPECT_EQ(one("\x1bOC").code, KeyCode::Right);
  EXPECT_EQ(one("\x1b[1;5D").code, KeyCode::Left);
  EXPECT_EQ(one("\x1b[15~").code, KeyCode::Other);
  EXPECT_EQ(one("\t").code, KeyCode::Tab);
  const KeyEvent ctrl_c = one("\x03");
  EXPECT_EQ(ctrl_c.code, KeyCode::Character);
  EXPECT_EQ(ctrl_c.character, U'c');
  EXPECT_TRUE(ctrl_c.control);
  const KeyEvent alt_q = one("\x1bq");
  EXPECT_EQ(alt_q.character, U'q');
  EXPECT_TRUE(alt_q.alt);
  EXPECT_EQ(one("\xc3\xa9").character, U'\xfffd');
  EXPECT_TRUE(keys("\x1b[I").empty());  // focus report
  const auto several = keys("n2\x1b[C");
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several[0].character, U'n');
  EXPECT_EQ(several[1].character, U'2');
  EXPECT_EQ(several[2].code, KeyCode::Right);
}

// Each case starts a fresh ViewerShared holding `sources` copies of one name and the given
// selection. It applies every parsed key, then checks selection, quit and skip. Quit keys are q,
// Q, ESC, Ctrl-C and Ctrl-D, while plain c and d do nothing. Left wraps 0 to 2 of three, and Right
// wraps 2 to 0. Tab and space advance with wrap. A digit selects its one-based source ("2" gives
// 1), and "3" with two sources leaves the selection unchanged.
TEST(ApplyKey, QuitSkipAndSelection) {
  struct Case {
    std::string bytes;
    std::size_t sources;
    std::uint64_t selected_before;
    std::uint64_t selected_after;
    bool quit;
    bool skip;
  };
  const Case cases[] = {
      {"q", 2, 0, 0, true, false},      {"Q", 2, 0, 0, true, false},   {"\x1b", 2, 0, 0, true, false},
      {"\x03", 2, 0, 0, true, false},   {"\x04", 2, 0, 0, true, false}, {"c", 3, 0, 0, false, false},
      {"d", 3, 1, 1, false, false},     {"n", 2, 1, 1, false, true},    {"N", 2, 1, 1, false, true},
      {"\x0e", 2, 1, 1, false, true},   // Ctrl-N still skips
      {"\x1b[D", 3, 0, 2, false, false}, {"\x1b[C", 3, 2, 0, false, false}, {"\t", 3, 1, 2, false, false},
      {" ", 2, 1, 0, false, false},     {"2", 2, 0, 1, false, false},   {"3", 2, 0, 0, false, false},
      {"x", 2, 9, 1, false, false},     // a stale index is clamped by any other key
      {"\x1b[C", 0, 4, 4, false, false},  // no sources: nothing happens
  };
  for (const Case& c : cases) {
    ViewerShared shared(ImageFormat::Jpeg);
    shared.sources.assign(c.sources, "s");
    shared.selected = c.selected_before;
    for (const KeyEvent& key : keys(c.bytes)) apply_key(key, shared);
    const std::string name = ::testing::PrintToString(c.bytes);
    EXPECT_EQ(shared.selected.load(), c.selected_after) << name;
    EXPECT_EQ(shared.quit.load(), c.quit) << name;
    EXPECT_EQ(shared.skip.load(), c.skip) << name;
  }
}

}  // namespace
}  // namespace tovrel::viewer
