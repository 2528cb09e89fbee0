/*
 * Turns text into styled strings and writes the shared line forms: the paint helpers wrap text in
 * ANSI SGR sequences only when the Style has colour on, the padding helpers count code points
 * through the unicode decoder, and each print helper composes its string and hands it to a
 * ByteWriter in one write.
 */
#include "cli/output.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace tovrel::cli {
namespace {

std::string wrap(Style style, std::string_view code, std::string_view text) {
  // With colour off the text comes back unchanged, so every paint helper is a plain copy on a
  // stream without colour.
  if (!style.colour) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

}  // namespace

Style use_colour(bool terminal) {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  const bool colour = terminal && (no_colour == nullptr || *no_colour == '\0') &&
                      (term == nullptr || std::string_view(term) != "dumb");
  return Style{colour, terminal};
}

std::string paint_bold(Style style, std::string_view text) { return wrap(style, "1", text); }
std::string paint_dim(Style style, std::string_view text) { return wrap(style, "2", text); }
std::string paint_cyan(Style style, std::string_view text) { return wrap(style, "36", text); }
std::string paint_green(Style style, std::string_view text) { return wrap(style, "32", text); }
std::string paint_yellow(Style style, std::string_view text) { return wrap(style, "33", text); }
std::string paint_error(Style style, std::string_view text) { return wrap(style, "1;31", text); }
std::string paint_success(Style style, std::string_view message) {
  return paint_green(style, "✓") + " " + std::string(message);
}

std::string pad_visible(std::string_view text, std::size_t width) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // An ESC [ sequence is skipped through its closing m, and without one the rest of the text
    // counts as zero width; for example "\x1b[32mok\x1b[0m" at width 4 counts 2 and gets 2 spaces.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const auto end = text.find('m', i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    i += unicode::decode_utf8(text, i).length;
    ++count;
  }
  std::string out(text);
  if (width > count) out.append(width - count, ' ');
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Unlike pad_visible, escape sequences count here, so painted text would end up short of the
  // width.
  const auto count = unicode::count_code_points(text);
  if (width > count) out.append(width - count, ' ');
  return out;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t position = 0;
  // Stops after count code points or at the end, so a multi-byte character is never cut: "héllo"
  // with count 2 gives "hé", three bytes.
  for (std::size_t seen = 0; position < text.size() && seen < count; ++seen) {
    position += unicode::decode_utf8(text, position).length;
  }
  return std::string(text.substr(0, position));
}

std::string printable(std::string_view text) {
  return unicode::replace_control_characters(text, {.replacement = "\uFFFD", .keep_tab_and_line_feed = true});
}

Chained<void> print_heading(ByteWriter& out, Style style, std::string_view text) {
  return out.write(paint_bold(style, text) + "\n");
}

Chained<void> print_row(ByteWriter& out, Style style, std::string_view label, std::string_view value) {
  // The label is padded before it is dimmed, so the escape codes do not affect the 12-column
  // width.
  return out.write("  " + paint_dim(style, pad_right(label, 12)) + "  " + std::string(value) + "\n");
}

Chained<void> print_error_line(ByteWriter& out, Style style, const ErrorChain& error) {
  return out.write(paint_error(style, "Error:") + " " + printable(error.full()) + "\n");
}

Chained<void> print_success(ByteWriter& out, Style style, std::string_view message) {
  return out.write(paint_success(style, message) + "\n");
}

}  // namespace tovrel::cli
