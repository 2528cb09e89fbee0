#include "grpc/errors/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tovrel::grpc_layer {

namespace {

struct Unit {
  std::uint64_t nanoseconds;
  int fraction_digits;
  const char* suffix;
};

constexpr Unit units[] = {
    {1'000'000'000, 9, "s"},
    {1'000'000, 6, "ms"},
    {1'000, 3, "\u00b5s"},
};

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  std::string text;
  // Negative durations do not arise from clocks, but the type allows them; work on the
  // magnitude in unsigned arithmetic so that the minimum value needs no special case.
  std::uint64_t magnitude = static_cast<std::uint64_t>(count);
  if (count < 0) {
    text.push_back('-');
    magnitude = ~magnitude + 1;
  }
  for (const Unit& unit : units) {
    if (magnitude < unit.nanoseconds) continue;
    const std::uint64_t whole = magnitude / unit.nanoseconds;
    const std::uint64_t fraction = magnitude % unit.nanoseconds;
    fmt::format_to(std::back_inserter(text), "{}", whole);
    if (fraction != 0) {
      std::string digits = fmt::format("{:0{}}", fraction, unit.fraction_digits);
      digits.erase(digits.find_last_not_of('0') + 1);
      text.push_back('.');
      text += digits;
    }
    text += unit.suffix;
    return text;
  }
  fmt::format_to(std::back_inserter(text), "{}ns", magnitude);
  return text;
}

}  // namespace tovrel::grpc_layer
