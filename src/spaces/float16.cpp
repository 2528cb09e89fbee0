#include "spaces/float16.hpp"

#include <bit>
#include <cmath>

namespace tovrel {

std::uint16_t float16_bits_from_double(double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
  const auto exponent = static_cast<int>((bits >> 52) & 0x7FFu);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);

  if (exponent == 0x7FF) {
    if (fraction == 0) return sign | 0x7C00u;
    return static_cast<std::uint16_t>(sign | 0x7E00u | (fraction >> 42));
  }
  // Zeros and binary64 subnormals lie far below the smallest binary16 subnormal.
  if (exponent == 0) return sign;

  const int unbiased = exponent - 1023;
  if (unbiased >= 16) return sign | 0x7C00u;

  if (unbiased >= -14) {
    // Normal result: keep 10 fraction bits and round the 42 dropped ones. A carry out of
    // the fraction moves into the exponent, and past the largest finite value to infinity.
    std::uint32_t mantissa = static_cast<std::uint32_t>(fraction >> 42);
    const std::uint64_t rest = fraction & ((std::uint64_t{1} << 42) - 1);
    const std::uint64_t half = std::uint64_t{1} << 41;
    if (rest > half || (rest == half && (mantissa & 1u))) ++mantissa;
    const std::uint32_t result = (static_cast<std::uint32_t>(unbiased + 15) << 10) + mantissa;
    return static_cast<std::uint16_t>(sign | result);
  }

  // Subnormal result: count units of 2^-24 in the full 53-bit significand.
  const std::uint64_t significand = fraction | (std::uint64_t{1} << 52);
  const int shift = 28 - unbiased;  // at least 43
  if (shift > 63) return sign;
  std::uint64_t units = significand >> shift;
  const std::uint64_t rest = significand & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (units & 1u))) ++units;
  return static_cast<std::uint16_t>(sign | units);
}

double double_from_float16_bits(std::uint16_t bits) noexcept {
  const bool negative = (bits & 0x8000u) != 0;
  const int exponent = (bits >> 10) & 0x1F;
  const std::uint64_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1F) {
    std::uint64_t out = (std::uint64_t{0x7FF} << 52);
    if (mantissa != 0) out |= (std::uint64_t{1} << 51) | (mantissa << 42);
    if (negative) out |= std::uint64_t{1} << 63;
    return std::bit_cast<double>(out);
  }
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<double>(mantissa), -24);
  } else {
    magnitude = std::ldexp(static_cast<double>(mantissa | 0x400u), exponent - 25);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace tovrel
