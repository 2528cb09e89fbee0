// Whole nanoseconds between two steady-clock points, 0 when the end is not after the start:
// the timing fields of replies. Used by both servers' request handling (environment and model)
// and the local run's model side.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovrel {

inline std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now()) {
  // A signed 64-bit count of nanoseconds always fits the unsigned field.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  return nanos <= 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace tovrel
