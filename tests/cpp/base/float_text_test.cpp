/*
 * Checks the text forms a double is turned into: the shortest positional digits with and without a
 * forced decimal point, a JSON number form and a debug form, and a strtod round trip. Each table
 * row pairs one input with the exact expected text, so a change to any formatter's rule for
 * exponents, signed zero or non-finite values shows up as a single row mismatch.
 */
#include "base/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrel {
namespace {

// One row for the positional formatters; in these rows with_point differs from plain only when
// plain has no '.', as 300 becoming 300.0, and inf and NaN get no point.
struct Case {
  double value;
  const char* plain;
  const char* with_point;
};

TEST(FloatText, ShortestPositionalDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2^63 prints as 9223372036854776000: the shortest digits that read back to the same double are
  // padded with zeros instead of switching to an exponent, and -0.0 keeps its sign.
  const Case cases[] = {
      {300.0, "300", "300.0"},
      {2.5, "2.5", "2.5"},
      {-0.5, "-0.5", "-0.5"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {9223372036854775808.0, "9223372036854776000", "9223372036854776000.0"},
      {1e20, "100000000000000000000", "100000000000000000000.0"},
      {1e-7, "0.0000001", "0.0000001"},
      {0.1, "0.1", "0.1"},
      {123.456, "123.456", "123.456"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {5e-324, nullptr, nullptr},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    // A null plain text marks a row that is listed but not compared here; 5e-324 is covered by the
    // round-trip test below instead.
    if (!c.plain) continue;
    EXPECT_EQ(format_shortest(c.value), c.plain) << c.value;
    EXPECT_EQ(format_shortest_with_point(c.value), c.with_point) << c.value;
  }
}

TEST(FloatText, ReadsBackExactly) {
  const double values[] = {5e-324, 1.7976931348623157e308, 0.1 + 0.2, 65504.0, 1e15 + 0.3, 2.2250738585072014e-308};
  for (double v : values) {
    const std::string text = format_shortest(v);
    // The positional form uses no exponent even at the ends of the range, from the smallest
    // subnormal to the largest finite double.
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // Shortest digits must still parse back to the identical double; 0.1 + 0.2 checks that the
    // digits are not cut down to 0.3.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
}  // namespace tovrel

namespace tovrel {
namespace {

// In these rows the two forms agree except at 0.00001, where JSON keeps positional digits and
// debug switches to 1e-5; both use an exponent from 1e16 upward and from 1e-6 downward, and
// integral values keep a trailing .0.
TEST(FloatText, JsonAndDebugForms) {
  struct Row {
    double value;
    const char* json;
    const char* debug;
  };
  const Row rows[] = {
      {1.0, "1.0", "1.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.0, "0.0", "0.0"},
      {2.5, "2.5", "2.5"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0", "1234567890123456.0"},
      {1e16, "1e16", "1e16"},
      {1.5e17, "1.5e17", "1.5e17"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {0.000001, "1e-6", "1e-6"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7"},
      {1e300, "1e300", "1e300"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_json_number(row.value), row.json) << row.value;
    EXPECT_EQ(format_debug(row.value), row.debug) << row.value;
  }
  // JSON has no infinity, so a non-finite value is written as null.
  EXPECT_EQ(format_json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_debug(std::nan("")), "NaN");
}

}  // namespace
}  // namespace tovrel
