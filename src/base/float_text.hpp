// Text of binary64 values as the system prints them in messages: the shortest digits that
// read back to the same value, laid out positionally with zero padding, never an exponent.
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace tovrel {

// "300", "2.5", "-0.5", "9223372036854776000" (2^63), "1e-7" -> "0.0000001",
// "inf", "-inf", "NaN"; a negative zero prints "-0".
std::string format_shortest(double value);

// As format_shortest, but a whole number gains ".0" ("300.0", "-0.0"); "inf", "-inf" and
// "NaN" are left as they are.
std::string format_shortest_with_point(double value);

}  // namespace tovrel
