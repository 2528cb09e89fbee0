// Unsigned decimals as docker, /proc and the labels write them: ASCII digits with an optional
// leading '+', nothing else, at most `max`. Pure; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrel::sandbox {

inline std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max = UINT64_MAX) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace tovrel::sandbox
