// Unicode character properties (from one pinned version of the Unicode Character Database)
// and the UTF-8 walking that text escapes, character counts and trimming need.
// Pure functions over constant tables; safe from any thread; lookups are binary searches.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::unicode {

inline constexpr char32_t replacement_character = 0xFFFD;

// The version of the Unicode Character Database the tables were generated from ("15.0.0").
std::string_view version() noexcept;

// False for general categories Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp, and Zs other than
// U+0020; true for every other code point.
bool is_printable(char32_t code_point) noexcept;
// The Grapheme_Extend property (combining marks and the like).
bool is_grapheme_extend(char32_t code_point) noexcept;
// The White_Space property.
bool is_white_space(char32_t code_point) noexcept;

// One step of a UTF-8 walk. A malformed sequence (bad lead or continuation byte, overlong
// form, surrogate, beyond U+10FFFF, cut short) yields the replacement character with
// `valid` false and consumes exactly one byte, so a walk always advances.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// `position` must be below text.size().
DecodedCodePoint decode_utf8(std::string_view text, std::size_t position) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Number of code points; each malformed byte counts as one.
std::size_t count_code_points(std::string_view text) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (anything else appends U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

// Appends the text between double quotes, escaped for display: backslash, double quote, NUL,
// tab, carriage return and line feed as \\, \", \0, \t, \r, \n; every other non-printable
// or grapheme-extending character as \u{hex} (lower case, no leading zeros). A malformed
// UTF-8 byte appears as \x and two hex digits, so the text stays unambiguous.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// What `replace_control_characters` writes in place of a C0 control, DEL or a C1 control
// (U+0000-U+001F, U+007F-U+009F), which could move a terminal's cursor or retitle it.
struct ControlCharacterPolicy {
  std::string_view replacement;
  bool keep_tab_and_line_feed = false;
  bool repair_malformed = false;  // a malformed UTF-8 byte becomes U+FFFD; else it passes as is
};
// The one filter for text from outside on its way to a terminal: the command line's output
// (cli/output.cpp: U+FFFD, tab and line feed kept) and the viewer's labels
// (viewer/terminal_backend.cpp: "?", malformed bytes repaired).
std::string replace_control_characters(std::string_view text, const ControlCharacterPolicy& policy);

}  // namespace tovrel::unicode
