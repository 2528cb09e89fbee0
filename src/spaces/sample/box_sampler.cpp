/*
 * Draws random values for Box spaces. sample_box sizes the value from its shape, builds a low and
 * a high BoundSide from whichever bounds variant the Box carries, and writes elements in index
 * order straight into aligned storage before wrapping them as a tensor. Float and bool elements
 * come from sample_real and are then rounded into the storage type, stepping back inside their
 * bounds where that type allows. Integer elements come from sample_integer_element, which also
 * uses exact typed bounds. All elements draw from one SampleRng, and each BoundSide borrows the
 * Box's bound vectors.
 */
#include "spaces/sample/box_sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/checked.hpp"
#include "base/float_text.hpp"
#include "spaces/float16.hpp"
#include "spaces/sample/sample_space.hpp"
#include "spaces/tensor/tensor.hpp"

namespace tovrel {
namespace {

using Int128 = __int128;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Floor for uniform draws passed to log below, so a zero draw gives log(2^-1022), about -708,
// instead of minus infinity.
constexpr double kSmallestNormal = 0x1.0p-1022;

// ---- Integer elements --------------------------------------------------------------------

struct IntegerRange {
  // Inclusive bounds in 128 bits, wide enough to hold every uint64 and every int64 value at once.
  Int128 low;
  Int128 high;
};

// The values of the element type.
IntegerRange type_range(DType dtype) noexcept {
  switch (dtype) {
    case DType::Uint8:
      return {0, 255};
    case DType::Uint16:
      return {0, 65535};
    case DType::Uint32:
      return {0, 4294967295LL};
    case DType::Uint64:
      return {0, static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())};
    case DType::Int8:
      return {-128, 127};
    case DType::Int16:
      return {-32768, 32767};
    case DType::Int32:
      return {-2147483648LL, 2147483647LL};
    // Int64 and any other dtype reaching here get the full int64 range.
    default:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

// What an infinite bound stands for: the type's range, but at most +-2^53 for 64-bit types.
IntegerRange default_range(DType dtype) noexcept {
  constexpr Int128 two_pow_53 = Int128{1} << 53;
  switch (dtype) {
    case DType::Uint64:
      // An unbounded uint64 side therefore samples at most 2^53; for example, low 0 and high
      // infinity draw from 0 to 9007199254740992.
      return {0, two_pow_53};
    case DType::Int64:
      return {-two_pow_53, two_pow_53};
    default:
      return type_range(dtype);
  }
}

// A whole binary64 as a 128-bit integer; magnitudes past 2^100 (far outside every element
// type) are pinned there so the conversion is always defined.
Int128 whole_to_int128(double whole) noexcept {
  constexpr double limit = 0x1.0p100;
  if (whole >= limit) return Int128{1} << 100;
  if (whole <= -limit) return -(Int128{1} << 100);
  return static_cast<Int128>(whole);
}

// Clamps into int64 because rng.inclusive64 takes int64 bounds; for example, 2^64 becomes 2^63 -
// 1.
Int128 saturate_to_int64(Int128 value) noexcept {
  return std::clamp<Int128>(value, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
}

// A bool bound counts as 0 or 1, a uint64 element reads the unsigned value, and every other type
// reads the signed one.
Int128 exact_integer(Scalar scalar, DType dtype) noexcept {
  if (scalar.is_bool()) return scalar.as_bool() ? 1 : 0;
  return dtype == DType::Uint64 ? static_cast<Int128>(scalar.as_uint())
                                : static_cast<Int128>(scalar.as_int());
}

std::expected<Scalar, ValidationError> sample_integer_element(
    SampleRng& rng, DType dtype, double low, double high, const std::optional<Scalar>& exact_low,
    const std::optional<Scalar>& exact_high) {
  const IntegerRange defaults = default_range(dtype);
  // Bounds are rounded inward to whole numbers, so low 1.5 and high 4.5 give 2 through 4; an
  // infinite side takes default_range instead.
  const Int128 lo = std::isfinite(low) ? whole_to_int128(std::ceil(low)) : defaults.low;
  const Int128 hi = std::isfinite(high) ? whole_to_int128(std::floor(high)) : defaults.high;
  // Rounding inward can make the bounds cross; for example, low 2.2 and high 2.8 give 3 and 2,
  // which is rejected like low above high.
  if (lo > hi) {
    return sampling_error(
        fmt::format("cannot sample integer Box element with low {} greater than high {}",
                    format_shortest(low), format_shortest(high)));
  }
  // The values a sample may take: the element type's, narrowed by exact integer bounds
  // where the binary64 bounds rounded outward.
  IntegerRange allowed = type_range(dtype);
  // Only a scalar with is_int() narrows the range; a missing exact bound leaves the type's full
  // range.
  if (exact_low && exact_low->is_int())
    allowed.low = std::max(allowed.low, exact_integer(*exact_low, dtype));
  if (exact_high && exact_high->is_int())
    allowed.high = std::min(allowed.high, exact_integer(*exact_high, dtype));

  const Int128 saturated_low = saturate_to_int64(lo);
  const Int128 saturated_high = saturate_to_int64(hi);
  // Common case: the int64 draw already stays within what the element holds; for example, an int8
  // Box bounded by -3 and 7 draws from -3 through 7 directly.
  if (saturated_low >= allowed.low && saturated_high <= allowed.high) {
    return Scalar::Int(rng.inclusive64(static_cast<std::int64_t>(saturated_low),
                                       static_cast<std::int64_t>(saturated_high)));
  }
  // The bounds reach past what the element can hold (a uint8 Box bounded by -5 and 300, or
  // uint64 bounds above 2^63). The draw stays the plain one, so that every value of it that
  // lies in the space is kept and later elements see the same words; a value outside is
  // moved to the nearest one inside.
  const Int128 from = std::max(lo, allowed.low);
  const Int128 to = std::min(hi, allowed.high);
  // Nothing is left after intersecting; for example, a uint8 Box bounded by 300 and 400 gives from
  // 300 and to 255.
  if (from > to) {
    return sampling_error(
        fmt::format("cannot sample integer Box element: bounds {} and {} admit no {} value",
                    format_shortest(low), format_shortest(high), dtype.name()));
  }
  if (saturated_low == saturated_high && saturated_high < allowed.low) {
    // Bounds at or above 2^63 collapse the plain draw onto 2^63 - 1, below every value of
    // the space. That draw takes exactly one 64-bit word; spread that word over the space
    // instead of pinning every sample to its lowest value.
    const auto range = static_cast<std::uint64_t>(to - from + 1);  // 0 means all 2^64 values
    const std::uint64_t word = rng.next_u64();
    // Multiply-shift maps the word onto [0, range). With range 4, a word of 2^63 gives offset 2,
    // while range 0 uses the whole word as the offset.
    const std::uint64_t offset =
        range == 0 ? word : static_cast<std::uint64_t>((static_cast<unsigned __int128>(word) * range) >> 64);
    // Only bounds that both saturate at 2^63 - 1 get here, so from is positive and from + offset
    // never passes to.
    return Scalar::Uint(static_cast<std::uint64_t>(from) + offset);
  }
  const Int128 drawn = rng.inclusive64(static_cast<std::int64_t>(saturated_low),
                                       static_cast<std::int64_t>(saturated_high));
  // Out-of-range draws are clamped. For a uint8 Box bounded by -5 and 300, a draw of -2 gives 0
  // and 280 gives 255, while 0 through 255 keep their values.
  const Int128 inside = std::clamp(drawn, from, to);
  // Values above the int64 maximum arise only from uint64 ranges and are returned as Uint.
  if (inside > std::numeric_limits<std::int64_t>::max()) return Scalar::Uint(static_cast<std::uint64_t>(inside));
  return Scalar::Int(static_cast<std::int64_t>(inside));
}

// ---- Other elements -----------------------------------------------------------------------

double sample_real(SampleRng& rng, double low, double high) noexcept {
  const bool low_finite = std::isfinite(low);
  const bool high_finite = std::isfinite(high);
  if (low_finite && high_finite) {
    const double span = high - low;
    const double unit = rng.unit52();
    // With both bounds finite the result is low + unit * span; equal bounds always give low.
    if (std::isfinite(span)) return low + unit * span;
    // Bounds so far apart that their difference overflows: interpolate without forming it.
    return std::clamp(low * (1.0 - unit) + high * unit, low, high);
  }
  // One finite side adds an exponential offset of mean 1 away from it, since -log(1 - u) is never
  // negative; the floor caps the offset near 708.
  if (low_finite) return low - std::log(std::max(1.0 - rng.unit53(), kSmallestNormal));
  // The same offset, taken downward from high.
  if (high_finite) return high + std::log(std::max(1.0 - rng.unit53(), kSmallestNormal));
  // Both sides infinite: a standard normal from the Box-Muller transform on two uniform draws,
  // with u1 floored so its log stays finite.
  const double u1 = std::max(rng.unit53(), kSmallestNormal);
  const double u2 = rng.unit53();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::unexpected<ValidationError> real_order_error(double low, double high) {
  return sampling_error(fmt::format("cannot sample Box element with low {} greater than high {}",
                                    format_shortest(low), format_shortest(high)));
}

bool to_bool_element(double x) noexcept { return std::isnan(x) || std::round(x) != 0.0; }

std::expected<Scalar, ValidationError> sample_element(SampleRng& rng, DType dtype, double low,
                                                      double high,
                                                      const std::optional<Scalar>& exact_low,
                                                      const std::optional<Scalar>& exact_high) {
  // Integer types skip the real ordering check, since sample_integer_element rejects crossed
  // bounds itself after rounding them.
  if (dtype.is_integer())
    return sample_integer_element(rng, dtype, low, high, exact_low, exact_high);
  // Only a pair of finite bounds can be rejected; an infinite side picks one of sample_real's
  // half-bounded or unbounded draws instead.
  if (std::isfinite(low) && std::isfinite(high) && low > high) return real_order_error(low, high);
  const double x = sample_real(rng, low, high);
  if (dtype == DType::Bool) return Scalar::Bool(to_bool_element(x));
  return Scalar::Float(x);
}

// Rounding a sample to a narrower float type can step just outside a bound that the narrower
// type cannot represent; the neighbour on the inside is taken then, so that a sample lies in
// its space whenever the type holds any value between the bounds.
float float32_within(double x, double low, double high) noexcept {
  const auto rounded = static_cast<float>(x);
  float value = rounded;
  // One step is enough: the rounded value is the float nearest x, so its neighbour toward x is the
  // only candidate between it and the bounds.
  if (value < low) {
    value = std::nextafter(value, std::numeric_limits<float>::infinity());
  } else if (value > high) {
    value = std::nextafter(value, -std::numeric_limits<float>::infinity());
  }
  // Example: low and high both 1 + 2^-30 make x round to 1.0, below low, and its neighbour 1 +
  // 2^-23 lies above high, so the rounded value is kept.
  return !(value < low) && !(value > high) ? value : rounded;
}

std::uint16_t float16_next_up(std::uint16_t bits) noexcept {
  // Zero of either sign steps up to the smallest positive subnormal.
  if ((bits & 0x7FFFu) == 0) return 0x0001u;
  // A negative value moves up by shrinking its magnitude; 0xFC00, minus infinity, becomes 0xFBFF,
  // which is -65504.
  if (bits & 0x8000u) return static_cast<std::uint16_t>(bits - 1);
  // Positive infinity and NaN patterns, 0x7C00 and above, stay unchanged.
  return bits >= 0x7C00u ? bits : static_cast<std::uint16_t>(bits + 1);
}

std::uint16_t float16_next_down(std::uint16_t bits) noexcept {
  // Zero of either sign steps down to the smallest negative subnormal.
  if ((bits & 0x7FFFu) == 0) return 0x8001u;
  if (bits & 0x8000u)
    return (bits & 0x7FFFu) >= 0x7C00u ? bits : static_cast<std::uint16_t>(bits + 1);
  // Positive values shrink, so 0x7C00, infinity, becomes 0x7BFF, which is 65504.
  return static_cast<std::uint16_t>(bits - 1);
}

std::uint16_t float16_within(double x, double low, double high) noexcept {
  const std::uint16_t rounded = float16_bits_from_double(x);
  // Compared as binary64, since the bounds are doubles and every binary16 value converts to one
  // exactly.
  const double rounded_value = double_from_float16_bits(rounded);
  std::uint16_t bits = rounded;
  if (rounded_value < low) {
    bits = float16_next_up(rounded);
  } else if (rounded_value > high) {
    bits = float16_next_down(rounded);
  }
  const double value = double_from_float16_bits(bits);
  // If the neighbour still lies outside, no binary16 value fits between the bounds and the plain
  // rounding is returned.
  return !(value < low) && !(value > high) ? bits : rounded;
}

// The non-integer elements of a Box written straight into their storage: the same values as
// sample_element followed by encode_scalar, without a scalar per element.
template <typename Store>
std::optional<ValidationError> fill_real_elements(SampleRng& rng, const auto& sides, DType dtype,
                                                  std::size_t count, Store store) {
  // Stops at the first element with crossed finite bounds; earlier elements are already written
  // and their draws used.
  for (std::size_t i = 0; i < count; ++i) {
    const double low = sides.low.value(i, dtype);
    const double high = sides.high.value(i, dtype);
    if (std::isfinite(low) && std::isfinite(high) && low > high) {
      return real_order_error(low, high).error();
    }
    store(i, sample_real(rng, low, high), low, high);
  }
  return std::nullopt;
}

// ---- Box bounds ---------------------------------------------------------------------------

// One side (low or high) of the per-element bounds, read without materialising a list.
class BoundSide {
 public:
  static BoundSide constant(double value) { return BoundSide(value); }

  static BoundSide from_doubles(const std::vector<double>& values, std::uint64_t count,
                                double missing) {
    // A list of the wrong length means no bound on this side; for example, three lows for four
    // elements give -infinity for all four.
    if (values.size() != count) return BoundSide(missing);
    BoundSide side(missing);
    side.doubles_ = values.data();
    return side;
  }

  // Typed bytes: `uniform` takes the first scalar, else one scalar per element is required.
  static BoundSide from_typed(const std::vector<std::uint8_t>& bytes, bool uniform,
                              std::uint64_t count, DType dtype, double missing) {
    const std::size_t item = dtype.item_size();
    // Unusable bytes, including an empty list, fall back to the missing bound in the same way.
    if (item == 0 || bytes.size() % item != 0 || bytes.empty()) return BoundSide(missing);
    if (uniform) {
      BoundSide side(missing);
      side.exact_constant_ = decode_scalar(std::span(bytes).first(item), dtype);
      // constant_ serves value() for every element, while exact_constant_ keeps the decoded scalar
      // for integer elements.
      side.constant_ = scalar_to_double(*side.exact_constant_, dtype);
      return side;
    }
    // Elementwise bytes must hold exactly one scalar per element.
    if (bytes.size() / item != count) return BoundSide(missing);
    BoundSide side(missing);
    side.typed_ = bytes.data();
    side.item_ = item;
    return side;
  }

  // Per-element doubles take precedence over typed bytes, then the constant; for a list, i must be
  // below the count the side was built with.
  double value(std::size_t i, DType dtype) const noexcept {
    if (doubles_) return doubles_[i];
    if (typed_) return scalar_to_double(decode_scalar({typed_ + i * item_, item_}, dtype), dtype);
    return constant_;
  }

  // Only typed bounds carry exact scalars, so double and missing bounds give nullopt.
  std::optional<Scalar> exact(std::size_t i, DType dtype) const noexcept {
    if (typed_) return decode_scalar({typed_ + i * item_, item_}, dtype);
    return exact_constant_;
  }

 private:
  explicit BoundSide(double constant) : constant_(constant) {}
  double constant_;
  std::optional<Scalar> exact_constant_;
  // Point into the vectors passed to the factories without copying them, so those vectors must
  // outlive this side.
  const double* doubles_ = nullptr;
  const std::uint8_t* typed_ = nullptr;
  std::size_t item_ = 0;
};

struct BoundSides {
  BoundSide low;
  BoundSide high;
};

BoundSides bound_sides(const std::optional<BoxBounds>& bounds, std::uint64_t count, DType dtype) {
  BoundSides unbounded{BoundSide::constant(-kInf), BoundSide::constant(kInf)};
  if (!bounds) return unbounded;
  return std::visit(
      [&](const auto& arm) -> BoundSides {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, UniformBounds>) {
          return {BoundSide::constant(arm.low), BoundSide::constant(arm.high)};
        } else if constexpr (std::is_same_v<Arm, ElementwiseBounds>) {
          return {BoundSide::from_doubles(arm.low, count, -kInf),
                  BoundSide::from_doubles(arm.high, count, kInf)};
        } else if constexpr (std::is_same_v<Arm, TypedUniformBounds>) {
          return {BoundSide::from_typed(arm.low, true, count, dtype, -kInf),
                  BoundSide::from_typed(arm.high, true, count, dtype, kInf)};
        } else if constexpr (std::is_same_v<Arm, TypedElementwiseBounds>) {
          return {BoundSide::from_typed(arm.low, false, count, dtype, -kInf),
                  BoundSide::from_typed(arm.high, false, count, dtype, kInf)};
        } else {
          // Any other arm of BoxBounds leaves the Box unbounded.
          return unbounded;
        }
      },
      *bounds);
}

}  // namespace

// An empty shape gives 1, a zero dimension gives 0, and a negative dimension or a product past
// uint64 gives nullopt.
std::optional<std::uint64_t> element_count(const std::vector<std::int64_t>& shape) {
  std::uint64_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) return std::nullopt;
    auto next = checked_mul(count, static_cast<std::uint64_t>(dim));
    if (!next) return std::nullopt;
    count = *next;
  }
  return count;
}

std::expected<ValueTree, ValidationError> sample_box(const SpaceSpec& spec, const BoxKind& box,
                                                     SampleRng& rng) {
  const auto n = element_count(spec.shape);
  if (!n)
    return sampling_error(
        "cannot sample Box space: its shape has a negative or too-large dimension");
  const DType element_dtype = spec.dtype;
  // A Box with no dtype is stored as float32, while its bounds are still read with the unspecified
  // element dtype.
  const DType storage_dtype = spec.dtype.is_specified() ? spec.dtype : DType(DType::Float32);
  const std::size_t item = storage_dtype.item_size();
  // Compared by division so that n * item cannot overflow.
  if (*n > kMaxSampleBytes / item) {
    return sampling_error(fmt::format(
        "cannot sample Box space: a value of {} elements exceeds the sampling limit of {} bytes",
        *n, kMaxSampleBytes));
  }
  // With zero elements the sides are built as for one element; the fill loops then run zero times,
  // so no bound is read.
  const std::uint64_t count = *n == 0 ? 1 : *n;
  const BoundSides sides = bound_sides(box.bounds, count, element_dtype);
  // Exact scalar bounds are passed only for integer elements; other elements keep only the
  // binary64 value of each bound.
  const bool exact = element_dtype.is_integer();

  // Element i is written at byte offset i * item, so the buffer holds exactly n elements.
  AlignedBytes bytes = AlignedBytes::allocate(static_cast<std::size_t>(*n) * item);
  std::uint8_t* out = bytes.mutable_bytes().data();
  const auto count_elements = static_cast<std::size_t>(*n);
  std::optional<ValidationError> failure;
  // The four real storage types write through fill_real_elements, and every other dtype builds a
  // Scalar per element and encodes it.
  switch (storage_dtype) {
    case DType::Float32:
      failure = fill_real_elements(rng, sides, element_dtype, count_elements,
                                   [&](std::size_t i, double x, double low, double high) {
                                     const float value = float32_within(x, low, high);
                                     std::memcpy(out + i * sizeof value, &value, sizeof value);
                                   });
      break;
    case DType::Float16:
      failure = fill_real_elements(rng, sides, element_dtype, count_elements,
                                   [&](std::size_t i, double x, double low, double high) {
                                     const std::uint16_t bits = float16_within(x, low, high);
                                     std::memcpy(out + i * sizeof bits, &bits, sizeof bits);
                                   });
      break;
    case DType::Float64:
      failure = fill_real_elements(rng, sides, element_dtype, count_elements,
                                   [&](std::size_t i, double x, double, double) {
                                     // Float64 needs no bound correction, since sample_real
                                     // already returns a binary64.
                                     std::memcpy(out + i * sizeof x, &x, sizeof x);
                                   });
      break;
    case DType::Bool:
      failure = fill_real_elements(
          rng, sides, element_dtype, count_elements,
          [&](std::size_t i, double x, double, double) { out[i] = to_bool_element(x) ? 1 : 0; });
      break;
    default:
      for (std::size_t i = 0; i < count_elements; ++i) {
        auto element = sample_element(rng, element_dtype, sides.low.value(i, element_dtype),
                                      sides.high.value(i, element_dtype),
                                      exact ? sides.low.exact(i, element_dtype) : std::nullopt,
                                      exact ? sides.high.exact(i, element_dtype) : std::nullopt);
        // A failing element returns at once, and the partly written buffer is dropped.
        if (!element) return std::unexpected(std::move(element.error()));
        encode_scalar_to(*element, storage_dtype, out + i * item);
      }
  }
  if (failure) return std::unexpected(std::move(*failure));
  auto tensor = Tensor::from_parts(Storage::aligned(std::move(bytes)), storage_dtype, spec.shape,
                                   std::nullopt, 0);
  // A tensor construction failure is reported as a sampling error carrying its text.
  if (!tensor) return sampling_error(tensor.error().to_string());
  return ValueTree::box(std::move(*tensor));
}

std::expected<Scalar, ValidationError> sample_box_element(SampleRng& rng, DType dtype, double low,
                                                          double high) {
  // Without exact bounds, integer elements are limited only by the rounded binary64 bounds and the
  // element type.
  return sample_element(rng, dtype, low, high, std::nullopt, std::nullopt);
}

BoxSamplingBounds box_sampling_bounds(const std::optional<BoxBounds>& bounds, std::uint64_t count,
                                      DType dtype) {
  const BoundSides sides = bound_sides(bounds, count, dtype);
  BoxSamplingBounds out;
  // Builds one low and one high per element, count doubles on each side, with the same fallbacks
  // for mismatched lists as sample_box.
  out.low.reserve(count);
  out.high.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    out.low.push_back(sides.low.value(i, dtype));
    out.high.push_back(sides.high.value(i, dtype));
  }
  return out;
}

}  // namespace tovrel
