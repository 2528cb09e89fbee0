// IEEE 754 binary16 conversions done in integer arithmetic, so results never depend on the
// processor or on double rounding through binary32. Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace tovrel {

// Correctly rounded (nearest, ties to even). Magnitudes of 65520 and above become infinity,
// below 2^-25 a zero of the same sign; a NaN stays a quiet NaN keeping its top payload bits.
std::uint16_t float16_bits_from_double(double value) noexcept;

// Exact: zeros keep their sign, subnormals are exact, a NaN becomes a quiet NaN with its
// payload moved to the top of the binary64 fraction.
double double_from_float16_bits(std::uint16_t bits) noexcept;

}  // namespace tovrel
