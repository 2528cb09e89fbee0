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

// The JSON writer's form of a finite binary64: the shortest round-trip digits, positional
// with ".0" for whole values while the point falls within 16 digits ("1.0", "0.00001",
// "1e16", "1.5e-7", "-0.0"); callers write a non-finite value as null.
std::string format_json_number(double value);

// The debug form of messages that show pairs: positional with a fraction part kept
// ("1.0", "0.5"), exponent form without a plus sign when the magnitude is at least 1e16 or
// below 1e-4 and not zero ("1e16", "1.5e-5"); "NaN", "inf", "-inf".
std::string format_debug(double value);

}  // namespace tovrel
