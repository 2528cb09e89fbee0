// How the command-line tool writes: byte writers for its two streams, the style pair
// (colour on, is a terminal) of each, the paint helpers and the shared line forms (heading,
// label row, success line, error line). Text that came from a server is passed through
// `printable` before it reaches a terminal. The writers are used by one task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error_chain.hpp"

namespace tovrel::cli {

// Where the tool's output goes: standard output or standard error of the caller.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Chained<void> write(std::string_view bytes) = 0;
  virtual Chained<void> flush() = 0;
};

// Keeps everything written, for tests and for capturing a command's output.
class CapturingWriter final : public ByteWriter {
 public:
  Chained<void> write(std::string_view bytes) override {
    if (fail_with_) return std::unexpected(*fail_with_);
    text_.append(bytes);
    return {};
  }
  Chained<void> flush() override { return {}; }
  void fail_with(ErrorChain error) { fail_with_ = std::move(error); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<ErrorChain> fail_with_;
};

struct Style {
  bool colour = false;
  bool terminal = false;
};

// Colour only on a terminal, with NO_COLOR unset or empty and TERM not "dumb".
Style use_colour(bool terminal);

std::string paint_bold(Style style, std::string_view text);
std::string paint_dim(Style style, std::string_view text);
std::string paint_cyan(Style style, std::string_view text);
std::string paint_green(Style style, std::string_view text);
std::string paint_yellow(Style style, std::string_view text);
std::string paint_error(Style style, std::string_view text);
// "✓ " and the message, the mark green when colour is on.
std::string paint_success(Style style, std::string_view message);

// The text followed by spaces up to `width` visible code points (colour sequences not counted).
std::string pad_visible(std::string_view text, std::size_t width);
// The text padded with spaces on the right to `width` code points.
std::string pad_right(std::string_view text, std::size_t width);

// The first `count` code points of the text (all of it when shorter).
std::string first_code_points(std::string_view text, std::size_t count);

// C0 and C1 control characters (but tab and line feed) replaced by U+FFFD, so text from a
// server cannot move the cursor or retitle the terminal.
std::string printable(std::string_view text);

Chained<void> print_heading(ByteWriter& out, Style style, std::string_view text);
// "  ", the label dim and padded to 12, "  ", the value, "\n".
Chained<void> print_row(ByteWriter& out, Style style, std::string_view label, std::string_view value);
// "Error: " in bold red, then the chain joined by ": ".
Chained<void> print_error_line(ByteWriter& out, Style style, const ErrorChain& error);
Chained<void> print_success(ByteWriter& out, Style style, std::string_view message);

// A writer over `out` that writes until the first failure and then writes nothing more: each
// later write returns that first failure, which `finish` returns instead of the exit code.
// Commands print through it (`lines << print_row(lines, ...)`), so a failed write stops the
// output there rather than going on with the lines after it.
class Lines final : public ByteWriter {
 public:
  explicit Lines(ByteWriter& out) : out_(out) {}
  Chained<void> write(std::string_view bytes) override {
    if (result_) result_ = out_.write(bytes);
    return result_;
  }
  Chained<void> flush() override {
    if (result_) result_ = out_.flush();
    return result_;
  }
  // Results of writes made through this writer are already recorded.
  Lines& operator<<(const Chained<void>&) { return *this; }
  Lines& text(std::string_view text) {
    write(text);
    return *this;
  }
  bool ok() const { return result_.has_value(); }
  Chained<int> finish(int code) const {
    if (!result_) return std::unexpected(result_.error());
    return code;
  }

 private:
  ByteWriter& out_;
  Chained<void> result_;
};

}  // namespace tovrel::cli
