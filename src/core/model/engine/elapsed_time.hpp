// Whole nanoseconds between two steady-clock points, 0 when the end is not after the start:
// the timing fields of model replies. Used by the model server's request handling and the
// local run's model side.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovrel::model {

using Clock = std::chrono::steady_clock;

inline std::uint64_t elapsed_ns(Clock::time_point start, Clock::time_point end = Clock::now()) {
  // A signed 64-bit count of nanoseconds always fits the unsigned field.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace tovrel::model
