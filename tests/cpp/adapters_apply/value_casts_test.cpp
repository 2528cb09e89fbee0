// Casts with integrality and target-type range checks, and the byte rounding of pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "adapters/apply/value_casts.hpp"

namespace tovrel::adapters {
namespace {

TEST(ValueCasts, IntegralInRangeValuesOnly) {
  struct Case {
    std::vector<double> values;
    DType dtype;
    // A case that succeeds must also round-trip, so every value here is exactly representable in
    // its target dtype.
    std::string error;  // empty: succeeds
  };
  // NaN and both infinities are reported as non-integral, so they fail before any range check is
  // made.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {{1.0, 2.0}, DType::Int32, ""},
      {{1.5}, DType::Int32, "cannot cast non-integral value 1.5 to int32"},
      {{300.0}, DType::Uint8, "value 300 is out of range for uint8"},
      {{nan}, DType::Int64, "cannot cast non-integral value NaN to int64"},
      {{inf}, DType::Bool, "cannot cast non-integral value inf to bool"},
      {{-inf}, DType::Uint16, "cannot cast non-integral value -inf to uint16"},
      {{2.0}, DType::Bool, "value 2 is out of range for bool"},
      {{0.0, 1.0}, DType::Bool, ""},
      {{1e19}, DType::Uint64, ""},
      {{1e19}, DType::Int64, "value 10000000000000000000 is out of range for int64"},
      {{-1e19}, DType::Int64, "value -10000000000000000000 is out of range for int64"},
      {{2e19}, DType::Uint64, "value 20000000000000000000 is out of range for uint64"},
      {{-1.0}, DType::Uint64, "value -1 is out of range for uint64"},
      {{2.5}, DType::Float16, ""},
  };
  for (const Case& c : cases) {
    auto cast = cast_from_f64s(c.values, {static_cast<std::int64_t>(c.values.size())}, c.dtype);
    if (c.error.empty()) {
      ASSERT_TRUE(cast) << cast.error();
      EXPECT_EQ(tensor_to_f64s(*cast), c.values);
    } else {
      ASSERT_FALSE(cast);
      EXPECT_EQ(cast.error(), c.error);
    }
  }
  // 64-bit integers keep their exact value rather than saturating.
  auto big = cast_from_f64s(std::vector<double>{1e19}, {1}, DType::Uint64);
  std::uint64_t stored = 0;
  // Reads the raw 8 bytes at the tensor's byte offset, in native order, to confirm the stored
  // integer is exactly 1e19.
  std::memcpy(&stored, big->storage().as_bytes().data() + big->byte_offset(), 8);
  EXPECT_EQ(stored, 10000000000000000000ull);

  auto same = Tensor::from_bytes(std::vector<std::uint8_t>(8), {2}, DType::Float32);
  // Casting to the dtype a tensor already has shares its storage instead of copying it.
  EXPECT_TRUE(cast_tensor(*same, DType::Float32)->storage().shares_with(same->storage()));
}

TEST(ValueCasts, PixelRounding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ties round to even (127.5 and 128.5 both give 128, 0.5 gives 0, 1.5 gives 2, 254.5 gives 254),
  // NaN becomes 0, and out-of-range values and infinities clamp to 0 or 255.
  EXPECT_EQ(round_to_u8(std::vector<double>{nan, inf, -inf, 127.5, 128.5, 0.5, 1.5, 254.5, -3, 300}),
            (std::vector<std::uint8_t>{0, 255, 0, 128, 128, 0, 2, 254, 0, 255}));
  // Bytes are mapped linearly from 0 to 255 onto the given range, so 255 gives 1 and 0 gives -1.
  EXPECT_EQ(normalize_u8_values(std::vector<float>{255.0f, 0.0f}, -1.0f, 1.0f), (std::vector<double>{1.0, -1.0}));
}

}  // namespace
}  // namespace tovrel::adapters
