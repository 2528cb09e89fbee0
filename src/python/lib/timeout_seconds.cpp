/*
 * Converts Python time-out floats into `async::Duration` values and formats durations back as text
 * and as request milliseconds. `read_timeout_argument` first converts the object to an optional
 * double. `parse_timeout_seconds` then validates it and splits it into whole seconds and rounded
 * nanoseconds.
 */
#include "python/lib/timeout_seconds.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "python/lib/arguments.hpp"
#include "python/lib/errors.hpp"

namespace tovrel::python {

bool parse_timeout_seconds(std::string_view name, std::optional<double> seconds, TimeoutArgument& out) {
  out.reset();
  // Zero is treated like None: no time-out at all.
  if (!seconds || *seconds == 0.0) return true;
  constexpr double two_to_64 = 18446744073709551616.0;
  const double value = *seconds;
  // Written as `!(value > 0.0)` so that NaN fails as well. Negative zero never gets here, because
  // -0.0 == 0.0 was caught above.
  if (!(value > 0.0) || !std::isfinite(value) || value >= two_to_64) {
    raise(PyExc_ValueError, fmt::format("{}, must be a non-negative finite float or None", name));
    return false;
  }
  // Whole seconds and the rounded fraction apart: seconds * 1e9 would lose nanoseconds above
  // about 2^53 ns (104 days).
  constexpr double max_seconds = static_cast<double>(async::Duration::max().count() / 1'000'000'000 - 1);
  // `max_seconds` is one below the whole seconds the duration can count, which leaves room for the
  // carry below without overflow.
  double whole = std::floor(value);
  if (whole > max_seconds) {
    out = async::Duration::max();
    return true;
  }
  // Example: 1.9999999999 has a fraction that rounds to 1e9 ns, so whole becomes 2 and nanoseconds
  // 0.
  auto nanoseconds = static_cast<std::int64_t>(std::nearbyint((value - whole) * 1e9));
  if (nanoseconds >= 1'000'000'000) {
    whole += 1.0;
    nanoseconds -= 1'000'000'000;
  }
  out = async::duration_from_parts(static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanoseconds));
  return true;
}

bool read_timeout_argument(PyObject* object, std::string_view name, TimeoutArgument& out) {
  std::optional<double> seconds;
  if (!convert_argument(object, name, seconds)) return false;
  return parse_timeout_seconds(name, seconds, out);
}

std::string seconds_text(async::Duration duration) {
  const std::int64_t count = duration.count();
  // Splitting the count keeps precision: 2,500,000,000 ns gives 2 + 0.5 = 2.5, printed as "2.500".
  const double seconds = static_cast<double>(count / 1'000'000'000) + static_cast<double>(count % 1'000'000'000) / 1e9;
  return fmt::format("{:.3f}", seconds);
}

std::int64_t timeout_milliseconds(const TimeoutArgument& timeout) noexcept {
  if (!timeout) return 0;
  // Nanoseconds / 10^6 always fits: the duration itself is a signed 64-bit count.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
}

}  // namespace tovrel::python
