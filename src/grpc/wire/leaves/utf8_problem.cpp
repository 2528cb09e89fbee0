/*
 * Finds the first place where a byte span stops being well-formed UTF-8 and formats it for error
 * text. `find_utf8_problem` runs the fast `is_valid_utf8` check first and rescans byte by byte
 * only when that fails, returning the offset of the offending lead byte.
 */
#include "grpc/wire/leaves/utf8_problem.hpp"

#include <fmt/format.h>

#include "grpc/wire/utf8.hpp"

namespace tovrel::wire {

namespace {

bool is_continuation(std::uint8_t byte) noexcept { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Problem::to_string() const {
  if (error_length) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_length, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Problem> find_utf8_problem(std::span<const std::uint8_t> bytes) noexcept {
  if (is_valid_utf8(bytes.data(), bytes.size())) return std::nullopt;
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t width = 0;
    // These bounds narrow the second byte only: E0 needs A0–BF (no overlong forms), ED needs 80–9F
    // (no surrogates), F0 needs 90–BF, and F4 needs 80–8F (nothing above U+10FFFF).
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) second_low = 0xA0;
      if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) second_low = 0x90;
      if (lead == 0xF4) second_high = 0x8F;
    } else {
      return Utf8Problem{at, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Input ending inside a sequence is reported as incomplete, with no length.
      if (at + k >= size) return Utf8Problem{at, std::nullopt};
      const std::uint8_t byte = bytes[at + k];
      const bool fits = k == 1 ? byte >= second_low && byte <= second_high : is_continuation(byte);
      // The length counts the lead byte plus the continuation bytes that fit, so E2 82 41 gives
      // length 2.
      if (!fits) return Utf8Problem{at, k};
    }
    at += width;
  }
  return std::nullopt;
}

}  // namespace tovrel::wire
