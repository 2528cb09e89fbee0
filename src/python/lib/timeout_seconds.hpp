// Time-out arguments of the Python clients (float seconds or None) and the texts and wire
// forms derived from them. `parse_timeout_seconds` sets a Python exception and so needs the
// interpreter lock; the other helpers are pure functions for any thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async/deadline.hpp"

namespace tovrel::python {

// A parsed time-out: absent means "no time-out"; a present zero (from a positive value too
// small to count) times out at the first check.
using TimeoutArgument = std::optional<async::Duration>;

// `seconds` absent (not given or None) or exactly zero: no time-out. Negative, NaN, infinite
// or 2^64 seconds and more: false with ValueError "{name}, must be a non-negative finite float
// or None". Otherwise the duration rounded to the nearest nanosecond, saturated at the
// largest duration (about 292 years, so a deadline that never comes).
bool parse_timeout_seconds(std::string_view name, std::optional<double> seconds, TimeoutArgument& out);

// The argument converted as the interpreter converts to float (TypeError noted with the
// argument's name), then parsed. A null or None object gives no time-out.
bool read_timeout_argument(PyObject* object, std::string_view name, TimeoutArgument& out);

// Seconds with exactly three decimals: 2.5 s gives "2.500".
std::string seconds_text(async::Duration duration);

// The time-out sent with a request: whole milliseconds, 0 for none.
std::int64_t timeout_milliseconds(const TimeoutArgument& timeout) noexcept;

}  // namespace tovrel::python
