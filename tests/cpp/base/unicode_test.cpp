/*
 * Checks the Unicode property lookups built from the pinned character database, UTF-8 decoding and
 * encoding with U+FFFD as the substitute, white-space trimming and control-character replacement.
 * Decoding works on one code point at a time from a byte offset, and the string-level helpers are
 * checked against the same handling of malformed bytes.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tovrel::unicode {
namespace {

// A change to the pinned version must come with regenerated tables, which the generator check
// further down compares.
TEST(Unicode, TablesArePinnedToOneVersion) { EXPECT_EQ(version(), "15.0.0"); }

TEST(Unicode, PrintableFollowsGeneralCategories) {
  struct Case {
    char32_t code_point;
    bool printable;
  };
  // Printable means outside Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, with the ASCII space as the single
  // Zs exception; unassigned code points are not printable, while marks are.
  const Case cases[] = {
      {U'a', true},    {U' ', true},       // the ASCII space is the one printable Zs
      {0x00, false},   {0x7F, false},      // Cc
      {0xA0, false},   {0x3000, false},    // Zs
      {0x200B, false}, {0xFEFF, false},    // Cf
      {0x2028, false}, {0x2029, false},    // Zl, Zp
      {0xD800, false}, {0xE000, false},    // Cs, Co
      {0x0378, false}, {0x10FFFF, false},  // Cn
      {0xE9, true},    {0x1F600, true},    // letters and emoji
      {0x0301, true},  {0x4E00, true},     // combining marks are printable (Mn)
      {0x9FFF, true},  {0x20000, true},    // inside First/Last ranges of UnicodeData.txt
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_printable(c.code_point), c.printable)
        << std::hex << static_cast<unsigned>(c.code_point);
  }
}

TEST(Unicode, GraphemeExtendAndWhiteSpace) {
  EXPECT_TRUE(is_grapheme_extend(0x0301));
  EXPECT_TRUE(is_grapheme_extend(0x200C));  // ZERO WIDTH NON-JOINER
  EXPECT_TRUE(is_grapheme_extend(0xE0100));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  // White space here follows the Unicode White_Space property, so NEL and no-break spaces count
  // but U+200B, U+FEFF and U+180E do not.
  for (char32_t c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x200B, 0xFEFF, 0x41, 0x180E})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, DecodeRejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // Each malformed row expects U+FFFD with length 1, so a caller that advances by length starts
  // again at the next byte instead of swallowing the bytes that follow.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA6", 0x2026, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong NUL
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xE2\x80", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // lone continuation
      {"\xC3(", 0xFFFD, 1, false},             // bad continuation
  };
  for (const Case& c : cases) {
    const DecodedCodePoint decoded = decode_utf8(c.text, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << c.text;
    EXPECT_EQ(decoded.length, c.length) << c.text;
    EXPECT_EQ(decoded.valid, c.valid) << c.text;
  }
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("h\xC3llo"));
  // count_code_points counts each invalid byte as one code point: 'a', 0xFF and 'b' give 3.
  EXPECT_EQ(count_code_points("\xC3\xA9\xC3\xA9"), 2u);
  EXPECT_EQ(count_code_points("a\xFF"
                              "b"),
            3u);
}

TEST(Unicode, AppendUtf8RoundTripsEveryScalarValueKind) {
  // The values sit at each end of the one-, two-, three- and four-byte encodings, so every length
  // is round-tripped at its limits.
  for (char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    append_utf8(text, c);
    const DecodedCodePoint decoded = decode_utf8(text, 0);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.code_point, c);
    EXPECT_EQ(decoded.length, text.size());
  }
  std::string surrogate;
  // A surrogate is not a scalar value, so append_utf8 writes the three bytes of U+FFFD instead.
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  strict\t\n"), "strict");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80"
                             "off"
                             "\xC2\xA0"),
            "off");  // U+3000, U+00A0
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");                                 // U+200B is not white space
  // Trimming works on decoded code points: a lone 0xA0 byte is malformed, not U+00A0, so it stays.
  EXPECT_EQ(trim_white_space("x\xA0"), "x\xA0");  // a stray byte stays
}

// The committed tables must be what the generator makes of the pinned database.
TEST(Unicode, CommittedTablesMatchTheGenerator) {
  // The generator script lives in the source tree, whose path comes only from the environment;
  // without it the test is skipped.
  const char* source_dir = std::getenv("TOVREL_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "TOVREL_SOURCE_DIR not set (run through ctest)";
  const std::string command = std::string("python3 ") + source_dir +
                              "/tools/gen_unicode_tables.py --check > /dev/null 2>&1";
  // The test also skips when the database file at this system path is absent, so a machine without
  // it does not fail.
  if (std::system("test -f /usr/share/unicode/UnicodeData.txt") != 0) {
    GTEST_SKIP() << "unicode-data is not installed";
  }
  // An exit status of 0 from the generator's --check mode means the committed tables match; all
  // its output is discarded.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Unicode, ControlCharactersAreReplacedByPolicy) {
  // ESC, BEL, a C1 CSI (U+009B), DEL, tab, line feed, a malformed byte, then text that stays.
  const std::string text = "a\x1b[2J\x07\xc2\x9b\x7f\t\n\xff\xc3\xa9\xe2\x80\x8b";
  // With keep_tab_and_line_feed, tab and line feed survive while ESC, BEL, the two-byte U+009B and
  // DEL each become a single replacement; the malformed 0xFF byte, é and U+200B pass through
  // unchanged.
  EXPECT_EQ(replace_control_characters(text, {.replacement = "\uFFFD", .keep_tab_and_line_feed = true}),
            "a\uFFFD[2J\uFFFD\uFFFD\uFFFD\t\n\xff\xc3\xa9\xe2\x80\x8b");
  // Without keep_tab_and_line_feed the tab and line feed are replaced too, giving five '?' in a
  // row, and repair_malformed turns 0xFF into U+FFFD instead of the chosen replacement; U+200B is
  // not a control character and stays.
  EXPECT_EQ(replace_control_characters(text, {.replacement = "?", .repair_malformed = true}),
            "a?[2J?????\uFFFD\xc3\xa9\xe2\x80\x8b");
}

}  // namespace
}  // namespace tovrel::unicode
