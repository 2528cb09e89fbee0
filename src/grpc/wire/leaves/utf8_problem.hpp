// Where received text stops being UTF-8, described the way the leaf codec reports it:
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence
// from index {i}". Linear time; pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tovrel::wire {

struct Utf8Problem {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or absent when the input ends inside a
  // sequence that could still have been completed.
  std::optional<std::size_t> error_length;

  std::string to_string() const;
};

// Absent when `bytes` is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
[[nodiscard]] std::optional<Utf8Problem> find_utf8_problem(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tovrel::wire
