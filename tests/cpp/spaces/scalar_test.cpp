/*
 * Tests the scalar layer: DType names and codes, the little-endian codec between packed element
 * bytes and Scalar values, the double-to-binary16 bit conversion, integer range checks and exact
 * ordering across mixed Scalar kinds. Encode and decode calls work on flat byte vectors whose
 * length must be a whole number of elements of the dtype. Failures come back as ScalarError values
 * inside an expected, and their display text is part of what is checked.
 */
#include "spaces/scalar.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "spaces/env_serve_error.hpp"
#include "spaces/float16.hpp"

namespace tovrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DTypeTest, NamesSizesAndParsing) {
  EXPECT_EQ(DType(DType::Float32).name(), "float32");
  EXPECT_EQ(DType(DType::Float32).debug_name(), "Float32");
  EXPECT_EQ(DType(DType::Unspecified).name(), "unspecified");
  EXPECT_EQ(DType(DType::Uint64).item_size(), 8u);
  EXPECT_EQ(DType(DType::Float16).item_size(), 2u);
  EXPECT_EQ(DType(DType::Unspecified).item_size(), 0u);

  EXPECT_EQ(DType::from_name("float32"), DType(DType::Float32));
  EXPECT_EQ(DType::from_name("bool"), DType(DType::Bool));
  // from_name is exact: wrong case, trailing space and short aliases are all rejected, and
  // "unspecified" is refused even though name() returns it for Unspecified.
  for (const char* bad : {"Float32", "float32 ", "unspecified", "", "f32"}) {
    EXPECT_FALSE(DType::from_name(bad).has_value()) << bad;
  }
  // Assumes every code from 1 to kCodeCount - 1 is valid; each must map to a dtype whose name
  // parses back to that same dtype.
  for (int code = 1; code < DType::kCodeCount; ++code) {
    const DType dtype = *DType::from_code(code);
    EXPECT_EQ(DType::from_name(dtype.name()), dtype);
  }
  EXPECT_FALSE(DType::from_code(13).has_value());
  EXPECT_FALSE(DType::from_code(-1).has_value());
}

TEST(ScalarCodec, DecodeErrorsAndEmptyInput) {
  const Bytes three = {1, 2, 3};
  auto mismatch = decode_scalars(three, DType::Uint16);
  ASSERT_FALSE(mismatch.has_value());
  // 3 bytes cannot be split into 2-byte Uint16 elements, so the error records the length, the
  // element size and the dtype.
  EXPECT_EQ(mismatch.error(), ScalarError::byte_length_mismatch(3, 2, DType::Uint16));
  EXPECT_EQ(mismatch.error().to_string(),
            "byte length 3 is not a multiple of element size 2 for Uint16");
  EXPECT_EQ(mismatch.error().to_debug_string(),
            "ByteLengthMismatch { len: 3, elem: 2, dtype: Uint16 }");

  // The dtype check comes first: with item size 0 the bytes could not be split either, but the
  // unspecified message is what is returned.
  auto unspecified = decode_scalars(three, DType::Unspecified);
  ASSERT_FALSE(unspecified.has_value());
  EXPECT_EQ(unspecified.error().to_string(),
            "cannot encode or decode scalars with unspecified dtype");

  // Zero bytes is a whole number of elements for every concrete dtype, so each decode yields an
  // empty vector.
  for (int code = 1; code < DType::kCodeCount; ++code) {
    auto empty = decode_scalars({}, *DType::from_code(code));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
}

// Each case is one element in little-endian order: unsigned types widen to a non-negative Int and
// signed types sign-extend, so 0xFF is 255 as Uint8 but -1 as Int8.
TEST(ScalarCodec, DecodeWidensAndExtends) {
  struct Case {
    DType dtype;
    Bytes bytes;
    Scalar expected;
  };
  // In this table Uint64 all-ones is the only integer result built with Scalar::Uint, since 2^64 -
  // 1 does not fit an int64; Bool reads any nonzero byte, such as 0x02, as true.
  const Case cases[] = {
      {DType::Bool, {0x02}, Scalar::Bool(true)},
      {DType::Bool, {0x00}, Scalar::Bool(false)},
      {DType::Uint8, {0xFF}, Scalar::Int(255)},
      {DType::Int8, {0xFF}, Scalar::Int(-1)},
      {DType::Uint16, {0xFF, 0xFF}, Scalar::Int(65535)},
      {DType::Int16, {0x00, 0x80}, Scalar::Int(-32768)},
      {DType::Uint32, {0xFF, 0xFF, 0xFF, 0xFF}, Scalar::Int(4294967295)},
      {DType::Int32, {0xFE, 0xFF, 0xFF, 0xFF}, Scalar::Int(-2)},
      {DType::Uint64, Bytes(8, 0xFF), Scalar::Uint(std::numeric_limits<std::uint64_t>::max())},
      {DType::Int64, Bytes(8, 0xFF), Scalar::Int(-1)},
      {DType::Float16, {0x00, 0x3C}, Scalar::Float(1.0)},
      {DType::Float16, {0x01, 0x00}, Scalar::Float(std::ldexp(1.0, -24))},
      {DType::Float16, {0x00, 0x80}, Scalar::Float(-0.0)},
      {DType::Float16, {0x00, 0xFC}, Scalar::Float(-kInf)},
      {DType::Float32, {0x00, 0x00, 0x20, 0x40}, Scalar::Float(2.5)},
      {DType::Float64, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, Scalar::Float(1.0)},
  };
  for (const auto& c : cases) {
    auto decoded = decode_scalars(c.bytes, c.dtype);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0], c.expected)
        << c.dtype.debug_name() << " " << (*decoded)[0].to_debug_string();
  }
  // A half NaN becomes a quiet binary64 NaN whose payload sits at the top of the fraction.
  auto nan = decode_scalars(Bytes{0x01, 0x7C}, DType::Float16);
  ASSERT_TRUE(nan.has_value());
  // The half fraction 0x001 is shifted up 42 bits, which is 52 minus 10 fraction bits, and bit 51,
  // the quiet bit, is set under the all-ones exponent.
  EXPECT_EQ(std::bit_cast<std::uint64_t>((*nan)[0].as_float()), 0x7FF8040000000000u);
}

TEST(ScalarCodec, EncodeTable) {
  struct Case {
    Scalar scalar;
    DType dtype;
    Bytes expected;
  };
  // Floats are truncated toward zero, so 1.5 gives 1 and -1.5 gives -1. For Uint8 a float is
  // clamped into 0..255 with NaN as 0. The other integer types keep the low bytes of the float
  // saturated to int64, with NaN as 0 and 1e300 as 2^63 - 1. So 70000 as Uint16 is 70000 - 65536 =
  // 4464, and 200 as Int8 is 200 - 256 = -56.
  const Case cases[] = {
      {Scalar::Float(1.5), DType::Int32, {1, 0, 0, 0}},
      {Scalar::Float(-1.5), DType::Int32, {0xFF, 0xFF, 0xFF, 0xFF}},
      {Scalar::Float(70000.0), DType::Uint16, {0x70, 0x11}},  // 4464
      {Scalar::Float(-1.0), DType::Uint16, {0xFF, 0xFF}},
      {Scalar::Float(200.0), DType::Int8, {0xC8}},  // -56
      {Scalar::Float(300.0), DType::Uint8, {0xFF}},
      {Scalar::Float(-3.0), DType::Uint8, {0x00}},
      {Scalar::Float(kNaN), DType::Uint8, {0x00}},
      {Scalar::Float(kNaN), DType::Int64, Bytes(8, 0)},
      {Scalar::Float(kNaN), DType::Uint32, Bytes(4, 0)},
      {Scalar::Float(1e300), DType::Int64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {Scalar::Float(-1e300), DType::Int64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {Scalar::Float(1e300), DType::Uint16, {0xFF, 0xFF}},  // low bits of 2^63-1
      {Scalar::Float(65520.0), DType::Float16, {0x00, 0x7C}},
      {Scalar::Float(65519.0), DType::Float16, {0xFF, 0x7B}},
      {Scalar::Float(kNaN), DType::Bool, {1}},
      {Scalar::Float(-0.0), DType::Bool, {0}},
      {Scalar::Int(-2), DType::Bool, {1}},
      {Scalar::Bool(true), DType::Float32, {0x00, 0x00, 0x80, 0x3F}},
      {Scalar::Int(-1), DType::Float64, {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {Scalar::Int(256), DType::Uint8, {0x00}},
      {Scalar::Uint(std::numeric_limits<std::uint64_t>::max()), DType::Uint64, Bytes(8, 0xFF)},
  };
  // 65520 is halfway between the largest finite half and the next step, so it rounds to infinity
  // while 65519 stays finite; any nonzero input, NaN included, encodes as Bool 1; Int 256 keeps
  // its low byte, 0, as Uint8.
  for (const auto& c : cases) {
    auto encoded = encode_scalars(std::span(&c.scalar, 1), c.dtype);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.expected) << c.scalar.to_debug_string() << " as " << c.dtype.debug_name();
  }
  EXPECT_FALSE(encode_scalars({}, DType::Unspecified).has_value());
}

TEST(ScalarCodec, EncodeIntScalars) {
  for (int code = 1; code < DType::kCodeCount; ++code) {
    auto empty = encode_int_scalars({}, *DType::from_code(code));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
  const std::int64_t minus_one[] = {-1};
  EXPECT_EQ(*encode_int_scalars(minus_one, DType::Uint16), (Bytes{0xFF, 0xFF}));
  const std::int64_t three[] = {3};
  EXPECT_EQ(*encode_int_scalars(three, DType::Float32), (Bytes{0x00, 0x00, 0x40, 0x40}));
  // 2^53 + 1 rounds to nearest binary64 before binary32 rounding.
  const std::int64_t big[] = {(std::int64_t{1} << 53) + 1};
  // The expected bytes come from casting 2^53 as a double to float, matching the two roundings
  // described above.
  float expected = static_cast<float>(9007199254740992.0);
  Bytes expected_bytes(4);
  std::memcpy(expected_bytes.data(), &expected, 4);
  EXPECT_EQ(*encode_int_scalars(big, DType::Float32), expected_bytes);
  EXPECT_FALSE(encode_int_scalars(three, DType::Unspecified).has_value());
}

// The integer conversion is checked against the compiler's correctly rounded direct
// double-to-half conversion, over random bit patterns and every boundary class.
TEST(Float16, MatchesDirectHardwareConversion) {
  std::mt19937_64 random(12345);
  // For NaN only the all-ones exponent with the quiet bit (mask 0x7E00) and the sign are required,
  // since payloads may differ; every other input must match the hardware bits exactly.
  auto check = [](double value) {
    const _Float16 direct = static_cast<_Float16>(value);
    std::uint16_t direct_bits;
    std::memcpy(&direct_bits, &direct, 2);
    const std::uint16_t ours = float16_bits_from_double(value);
    if (std::isnan(value)) {
      EXPECT_EQ(ours & 0x7E00u, 0x7E00u);
      EXPECT_EQ(ours & 0x8000u, std::signbit(value) ? 0x8000u : 0u);
    } else {
      ASSERT_EQ(ours, direct_bits) << std::hexfloat << value;
    }
  };
  // Each iteration checks a double built to land near the binary16 range and also an arbitrary
  // 64-bit pattern, which reaches NaNs, infinities and values far outside it.
  for (int i = 0; i < 200000; ++i) {
    // Random doubles with exponents spread around the binary16 range.
    const int exponent = static_cast<int>(random() % 60) - 40;
    // The top 53 random bits scaled by 2^-53 give a fraction in [0, 1), so the mantissa lies in
    // [1, 2) at full double precision.
    const double mantissa = std::ldexp(static_cast<double>(random() >> 11), -53) + 1.0;
    const double value = std::ldexp(mantissa, exponent) * ((random() & 1) ? -1.0 : 1.0);
    check(value);
    check(std::bit_cast<double>(random()));
  }
  // 2^-25 is half the smallest subnormal and ties to zero, while slightly more, or 1.5 times it,
  // rounds up to 2^-24. 1023.5 x 2^-24 ties between the largest subnormal and the smallest normal
  // 2^-14. 1 + 2^-11 ties down to 1.0, and 1 + 3 x 2^-11 ties up to 1 + 2^-9.
  for (double v :
       {0.0, -0.0, 65504.0, 65519.999, 65520.0, 1e6, kInf, -kInf, kNaN, std::ldexp(1.0, -25),
        std::ldexp(1.0, -25) * 1.0000001, std::ldexp(1.0, -24), std::ldexp(1.5, -25),
        std::ldexp(1.0, -14), std::ldexp(1023.5, -24), std::ldexp(1.0, -1074),
        1.0 + std::ldexp(1.0, -11), 1.0 + std::ldexp(3.0, -11)}) {
    check(v);
  }
  // Every half value round-trips through binary64 exactly.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    // Each of the 65536 patterns must survive widening and narrowing; a NaN comes back with its
    // quiet bit 0x0200 set and its other bits kept.
    const double wide = double_from_float16_bits(half);
    if (std::isnan(wide)) {
      EXPECT_EQ(float16_bits_from_double(wide), half | 0x0200u);
    } else {
      ASSERT_EQ(float16_bits_from_double(wide), half);
    }
  }
}

TEST(ScalarRange, SignedAndUnsignedChecks) {
  auto signed_error = [](std::int64_t value, DType dtype) {
    auto r = check_signed_integer_range(value, dtype);
    return r.has_value() ? std::string("ok") : r.error().to_string();
  };
  // Bool is treated as the range 0..1, and the int64 minimum is printed in full when it fails
  // Int32.
  EXPECT_EQ(signed_error(-1, DType::Uint8), "value -1 is out of range for Uint8");
  EXPECT_EQ(signed_error(256, DType::Uint8), "value 256 is out of range for Uint8");
  EXPECT_EQ(signed_error(2, DType::Bool), "value 2 is out of range for Bool");
  EXPECT_EQ(signed_error(std::numeric_limits<std::int64_t>::min(), DType::Int32),
            "value -9223372036854775808 is out of range for Int32");
  EXPECT_EQ(signed_error(-1, DType::Uint64), "value -1 is out of range for Uint64");
  EXPECT_EQ(signed_error(-129, DType::Int8), "value -129 is out of range for Int8");
  // Int64 and the three float dtypes accept every int64, both extremes included; for floats this
  // is a range check only, not exactness.
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                         std::numeric_limits<std::int64_t>::max()}) {
    for (DType dtype : {DType::Int64, DType::Float16, DType::Float32, DType::Float64}) {
      EXPECT_EQ(signed_error(v, dtype), "ok");
    }
  }
  EXPECT_EQ(signed_error(-128, DType::Int8), "ok");
  EXPECT_EQ(signed_error(4294967295, DType::Uint32), "ok");

  // check_integer_range takes an unsigned value: 2^63 is one past int64's maximum, while uint64's
  // maximum and Bool 1 pass.
  EXPECT_EQ(check_integer_range(128, DType::Int8).error().to_string(),
            "value 128 is out of range for Int8");
  EXPECT_EQ(check_integer_range(std::uint64_t{1} << 63, DType::Int64).error().to_string(),
            "value 9223372036854775808 is out of range for Int64");
  EXPECT_TRUE(
      check_integer_range(std::numeric_limits<std::uint64_t>::max(), DType::Uint64).has_value());
  EXPECT_TRUE(check_integer_range(1, DType::Bool).has_value());
  EXPECT_FALSE(check_integer_range(2, DType::Bool).has_value());
  EXPECT_EQ(check_integer_range(0, DType::Unspecified).error().kind(),
            ScalarError::Kind::UnspecifiedDtype);
  EXPECT_EQ(check_signed_integer_range(0, DType::Unspecified).error().kind(),
            ScalarError::Kind::UnspecifiedDtype);
}

TEST(ScalarOrder, ExactMixedComparisons) {
  using O = std::partial_ordering;
  struct Case {
    Scalar a;
    Scalar b;
    DType dtype;
    O expected;
  };
  // The dtype decides how a Uint's bits are read: all-ones is 2^64 - 1 under Uint64 but -1 under
  // Int64, so it compares above 0 in one row and below it in the next.
  const Scalar all_ones = Scalar::Uint(std::numeric_limits<std::uint64_t>::max());
  // Int/Float pairs are compared without rounding the integer to double: 2^53 + 1 is greater than
  // 2^53.0 although both convert to the same double. NaN on either side is unordered, -0.0 equals
  // 0.0, and Bool true equals Int 1.
  const Case cases[] = {
      {all_ones, Scalar::Int(0), DType::Uint64, O::greater},
      {all_ones, Scalar::Int(0), DType::Int64, O::less},
      {Scalar::Int(3), Scalar::Float(3.5), DType::Int32, O::less},
      {Scalar::Int(-3), Scalar::Float(-3.5), DType::Int32, O::greater},
      {Scalar::Int(3), Scalar::Float(3.0), DType::Int32, O::equivalent},
      {Scalar::Int(0), Scalar::Float(kNaN), DType::Int32, O::unordered},
      {Scalar::Int(1), Scalar::Float(1e30), DType::Int64, O::less},
      {Scalar::Int(5), Scalar::Float(-0.5), DType::Uint64, O::greater},
      {Scalar::Float(3.5), Scalar::Int(3), DType::Int32, O::greater},
      {Scalar::Float(-kInf), Scalar::Int(std::numeric_limits<std::int64_t>::min()), DType::Int64,
       O::less},
      {all_ones, Scalar::Float(18446744073709551616.0), DType::Uint64, O::less},
      {Scalar::Int((std::int64_t{1} << 53) + 1), Scalar::Float(9007199254740992.0), DType::Int64,
       O::greater},
      {Scalar::Bool(false), Scalar::Bool(true), DType::Bool, O::less},
      {Scalar::Bool(true), Scalar::Int(1), DType::Int8, O::equivalent},
      {Scalar::Bool(true), Scalar::Float(0.5), DType::Bool, O::greater},
      {Scalar::Float(-0.0), Scalar::Float(0.0), DType::Float32, O::equivalent},
      {Scalar::Float(kNaN), Scalar::Float(kNaN), DType::Float32, O::unordered},
      {Scalar::Int(-1), Scalar::Int(0), DType::Int64, O::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_scalars(c.a, c.b, c.dtype), c.expected)
        << c.a.to_debug_string() << " vs " << c.b.to_debug_string() << " under "
        << c.dtype.debug_name();
  }
}

// Each constructor puts its category text and ": " before the message.
TEST(EnvServeErrorTest, DisplayPrefixes) {
  EXPECT_EQ(EnvServeError::invalid_space("bad").to_string(), "invalid space: bad");
  EXPECT_EQ(EnvServeError::invalid_value("x").to_string(), "invalid value: x");
  EXPECT_EQ(EnvServeError::runtime_error("boom").to_string(), "runtime error: boom");
}

}  // namespace
}  // namespace tovrel
