// Durations and deadlines on the monotonic clock. `deadline_after` saturates: a duration too
// large to add to the current time gives a deadline that never passes. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovrel::async {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Deadline = Clock::time_point;

// Now plus `duration`, saturated at the clock's maximum; a negative duration means now.
inline Deadline deadline_after(Duration duration, Deadline now = Clock::now()) {
  if (duration <= Duration::zero()) return now;
  const auto room = Deadline::max() - now;
  if (duration >= std::chrono::duration_cast<Duration>(room)) return Deadline::max();
  return now + std::chrono::duration_cast<Clock::duration>(duration);
}

inline std::optional<Deadline> optional_deadline_after(std::optional<Duration> duration) {
  if (!duration) return std::nullopt;
  return deadline_after(*duration);
}

// Whole seconds plus nanoseconds, saturated at the largest duration instead of wrapping.
inline Duration duration_from_parts(std::uint64_t seconds, std::uint32_t nanoseconds) {
  constexpr auto max_seconds = static_cast<std::uint64_t>(Duration::max().count() / 1'000'000'000 - 1);
  if (seconds > max_seconds) return Duration::max();
  return std::chrono::seconds(seconds) + Duration(nanoseconds);
}

}  // namespace tovrel::async
