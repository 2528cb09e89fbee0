// The Box kind: its structural and bounds checks, and the constructor that encodes integer
// bounds under the dtype. Bounds are never converted from binary64 to an integer type: the
// checks compare in binary64 against the dtype's limits, so a NaN or huge bound cannot wrap.
#include <fmt/format.h>

#include <cmath>
#include <span>

#include "base/checked.hpp"
#include "base/float_text.hpp"
#include "spaces/space_checks.hpp"

namespace tovrel {
namespace space_checks {
namespace {

// The dtype's range as binary64 limits: a low bound must lie below `exclusive_upper`, a high
// bound at or above `lower`. Both limits are powers of two (or 0), so they are exact.
struct IntegerLimits {
  // Lowest value of the dtype; a high bound below it admits nothing.
  double lower;
  // One past the highest value; a low bound at or above it admits nothing.
  double exclusive_upper;
};

// Only the eight integer dtypes have limits; any other dtype, floats included, gets nullopt and so
// no integer bound check. Int64's upper limit 2^63 is exact in binary64, and INT64_MAX itself
// rounds up to it.
std::optional<IntegerLimits> integer_limits(DType dtype) {
  switch (dtype) {
    case DType::Uint8: return IntegerLimits{0.0, 256.0};
    case DType::Uint16: return IntegerLimits{0.0, 65536.0};
    case DType::Uint32: return IntegerLimits{0.0, 4294967296.0};
    case DType::Uint64: return IntegerLimits{0.0, 18446744073709551616.0};
    case DType::Int8: return IntegerLimits{-128.0, 128.0};
    case DType::Int16: return IntegerLimits{-32768.0, 32768.0};
    case DType::Int32: return IntegerLimits{-2147483648.0, 2147483648.0};
    case DType::Int64: return IntegerLimits{-9223372036854775808.0, 9223372036854775808.0};
    default: return std::nullopt;
  }
}

enum class BoundSide { low, high };

// Each bound is range-checked on one side only: a low bound below the dtype's range, or a high
// bound above it, still admits every value of the dtype on that side. So uint8 accepts low=-5 and
// high=300 but rejects low=256 and high=-1.
CheckResult check_integer_dtype_bound(double x, BoundSide side, DType dtype,
                                      const LabelPath& label) {
  const std::optional<IntegerLimits> limits = integer_limits(dtype);
  if (!limits) return {};
  const char* name = side == BoundSide::low ? "low" : "high";
  // Infinities, NaN and fractions such as 2.5 fail here, so the range test below only ever sees
  // whole numbers.
  if (!std::isfinite(x) || x != std::trunc(x)) {
    return failure(
        label, fmt::format("[Box] integer-dtype bound {}={} must be a finite whole number", name,
                           format_shortest(x)));
  }
  const bool representable =
      side == BoundSide::low ? x < limits->exclusive_upper : x >= limits->lower;
  if (!representable) {
    return failure(label, fmt::format("[Box] integer-dtype bound {}={} is not representable in {} "
                                      "and would saturate to a different admitted set",
                                      name, format_shortest(x), dtype.name()));
  }
  return {};
}

CheckResult check_uniform(const UniformBounds& bounds, DType dtype, const LabelPath& label) {
  // NaN is caught before the ordering test, since low > high is false whenever either side is NaN.
  if (std::isnan(bounds.low) || std::isnan(bounds.high)) {
    return failure(label, "[Box] scalar bounds invalid: NaN bound");
  }
  if (bounds.low > bounds.high) return failure(label, "[Box] scalar bounds invalid: low > high");
  // Low is checked before high, so when both are out of range the message names low.
  if (auto ok = check_integer_dtype_bound(bounds.low, BoundSide::low, dtype, label); !ok) return ok;
  return check_integer_dtype_bound(bounds.high, BoundSide::high, dtype, label);
}

CheckResult check_elementwise(const ElementwiseBounds& bounds, std::uint64_t numel, DType dtype,
                              const LabelPath& label) {
  // Mismatched sides are reported before the length against numel; elements are then checked in
  // index order, and only the first problem found is returned.
  if (bounds.low.size() != bounds.high.size()) {
    return failure(label, "[Box] tensor bounds invalid: low/high length mismatch");
  }
  if (bounds.low.size() != numel) {
    return failure(label, fmt::format("[Box] tensor bounds invalid: expected length {}", numel));
  }
  for (std::size_t j = 0; j < bounds.low.size(); ++j) {
    const double low = bounds.low[j];
    const double high = bounds.high[j];
    if (std::isnan(low) || std::isnan(high)) {
      return failure(label, fmt::format("[Box] tensor bounds invalid: NaN bound at element {}", j));
    }
    if (low > high) {
      return failure(label, fmt::format("[Box] tensor bounds invalid: low>high at element {}", j));
    }
    if (auto ok = check_integer_dtype_bound(low, BoundSide::low, dtype, label); !ok) return ok;
    if (auto ok = check_integer_dtype_bound(high, BoundSide::high, dtype, label); !ok) return ok;
  }
  return {};
}

CheckResult check_typed(std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                        std::uint64_t count, DType dtype, const LabelPath& label) {
  // check_box has already required a specified dtype, so item_size is that dtype's width.
  const std::size_t item_size = dtype.item_size();
  // count × item_size is overflow-checked; for three Int16 elements each side must be exactly 6
  // bytes.
  const std::optional<std::uint64_t> expected = checked_mul<std::uint64_t>(count, item_size);
  if (!expected) return failure(label, "Box typed bounds length overflowed");
  if (low.size() != *expected || high.size() != *expected) {
    return failure(label,
                   fmt::format("[Box] typed bounds invalid: expected {} bytes each ({} x "
                               "{}-byte {}), got low={}, high={}",
                               *expected, count, item_size, dtype.name(), low.size(), high.size()));
  }
  // With the lengths checked and the dtype set (validated earlier), every chunk decodes.
  for (std::uint64_t i = 0; i < count; ++i) {
    const Scalar lo = decode_scalar(low.subspan(i * item_size, item_size), dtype);
    const Scalar hi = decode_scalar(high.subspan(i * item_size, item_size), dtype);
    // Only float scalars can be NaN; integer scalars skip that test.
    if ((lo.is_float() && std::isnan(lo.as_float())) ||
        (hi.is_float() && std::isnan(hi.as_float()))) {
      return failure(label, fmt::format("[Box] typed bounds invalid: NaN bound at element {}", i));
    }
    // Equal bounds pass, and only a strictly greater low fails. The comparison uses the dtype's
    // own scalar order rather than binary64, so 64-bit integers compare exactly.
    if (compare_scalars(lo, hi, dtype) == std::partial_ordering::greater) {
      return failure(label, fmt::format("[Box] typed bounds invalid: low>high at element {}", i));
    }
  }
  return {};
}

}  // namespace

CheckResult check_box(const SpaceSpec& spec, const BoxKind& box, const LabelPath& label) {
  // Checks run in a fixed order and return the first failure: rank, dtype, each dimension, the
  // element count, then the bounds.
  if (spec.shape.empty()) return failure(label, "[Box] shape must be set (rank >= 1)");
  if (!spec.dtype.is_specified()) return failure(label, "[Box] dtype must be set");
  for (std::size_t i = 0; i < spec.shape.size(); ++i) {
    if (spec.shape[i] < 1) return failure(label, fmt::format("[Box] shape[{}] must be > 0", i));
  }
  // numel is the product of the dimensions, overflow-checked in uint64; the cast is sound because
  // by now every dimension is at least 1. Shape [2, 3] gives 6.
  std::uint64_t numel = 1;
  for (std::int64_t dim : spec.shape) {
    const auto product = checked_mul<std::uint64_t>(numel, static_cast<std::uint64_t>(dim));
    if (!product) return failure(label, "Box.shape product overflowed");
    numel = *product;
  }
  // Bounds must be present even for an unbounded Box, which says so through the UnboundedBounds
  // arm.
  if (!box.bounds) return failure(label, "[Box] bounds must be set");
  return std::visit(
      [&](const auto& bounds) -> CheckResult {
        using Arm = std::decay_t<decltype(bounds)>;
        if constexpr (std::is_same_v<Arm, UnboundedBounds>) {
          return {};
        } else if constexpr (std::is_same_v<Arm, UniformBounds>) {
          return check_uniform(bounds, spec.dtype, label);
        } else if constexpr (std::is_same_v<Arm, ElementwiseBounds>) {
          return check_elementwise(bounds, numel, spec.dtype, label);
        } else if constexpr (std::is_same_v<Arm, TypedUniformBounds>) {
          // Typed uniform bounds hold one scalar per side; the remaining arm, typed elementwise,
          // holds numel of them.
          return check_typed(bounds.low, bounds.high, 1, spec.dtype, label);
        } else {
          return check_typed(bounds.low, bounds.high, numel, spec.dtype, label);
        }
      },
      *box.bounds);
}

}  // namespace space_checks

namespace {

// Every encoding failure becomes a ValidationError labelled "Box" whose message carries the scalar
// error's text.
std::unexpected<ValidationError> bounds_encoding_failure(const ScalarError& error) {
  return std::unexpected(ValidationError::from_message(
      "Box", "cannot encode integer Box bounds: " + error.to_string()));
}

using EncodedBytes = std::expected<std::vector<std::uint8_t>, ValidationError>;

EncodedBytes encode_signed_bounds(std::span<const std::int64_t> values, DType dtype) {
  // Each value is range-checked for the dtype before anything is encoded, so the first
  // out-of-range value fails the whole side.
  for (std::int64_t value : values) {
    if (auto ok = check_signed_integer_range(value, dtype); !ok) {
      return bounds_encoding_failure(ok.error());
    }
  }
  auto bytes = encode_int_scalars(values, dtype);
  if (!bytes) return bounds_encoding_failure(bytes.error());
  return std::move(*bytes);
}

EncodedBytes encode_unsigned_bound(std::uint64_t value, DType dtype) {
  // For a float dtype the value is encoded as a binary64 scalar without a range check; for any
  // other dtype it stays an unsigned scalar that must fit the dtype.
  Scalar scalar = Scalar::Uint(value);
  if (dtype.is_float()) {
    scalar = Scalar::Float(static_cast<double>(value));
  } else if (auto ok = check_integer_range(value, dtype); !ok) {
    return bounds_encoding_failure(ok.error());
  }
  auto bytes = encode_scalars(std::span<const Scalar>(&scalar, 1), dtype);
  if (!bytes) return bounds_encoding_failure(bytes.error());
  return std::move(*bytes);
}

// Integer bound arguments become typed byte bounds under the dtype; every other arm is moved into
// BoxBounds as given.
std::expected<BoxBounds, ValidationError> convert_bounds(BoxBoundsArg&& argument, DType dtype) {
  return std::visit(
      [&](auto&& bounds) -> std::expected<BoxBounds, ValidationError> {
        using Arm = std::decay_t<decltype(bounds)>;
        if constexpr (std::is_same_v<Arm, IntUniformBounds>) {
          // A uniform bound is encoded as a one-element span, so low and high each become the
          // bytes of one scalar.
          auto low = encode_signed_bounds(std::span<const std::int64_t>(&bounds.low, 1), dtype);
          if (!low) return std::unexpected(std::move(low.error()));
          auto high = encode_signed_bounds(std::span<const std::int64_t>(&bounds.high, 1), dtype);
          if (!high) return std::unexpected(std::move(high.error()));
          return TypedUniformBounds{std::move(*low), std::move(*high)};
        } else if constexpr (std::is_same_v<Arm, IntElementwiseBounds>) {
          auto low = encode_signed_bounds(bounds.low, dtype);
          if (!low) return std::unexpected(std::move(low.error()));
          auto high = encode_signed_bounds(bounds.high, dtype);
          if (!high) return std::unexpected(std::move(high.error()));
          return TypedElementwiseBounds{std::move(*low), std::move(*high)};
        } else if constexpr (std::is_same_v<Arm, UintUniformBounds>) {
          auto low = encode_unsigned_bound(bounds.low, dtype);
          if (!low) return std::unexpected(std::move(low.error()));
          auto high = encode_unsigned_bound(bounds.high, dtype);
          if (!high) return std::unexpected(std::move(high.error()));
          return TypedUniformBounds{std::move(*low), std::move(*high)};
        } else {
          // Every remaining arm is moved through unchanged, and its checks are left to validate.
          return BoxBounds(std::move(bounds));
        }
      },
      std::move(argument));
}

}  // namespace

std::expected<SpaceSpec, ValidationError> SpaceSpec::box_space(std::vector<std::int64_t> shape,
                                                               BoxBoundsArg bounds, DType dtype) {
  // Encoding runs before validation, so an out-of-range integer bound is reported as an encoding
  // failure even when the spec also has a structural problem.
  auto converted = convert_bounds(std::move(bounds), dtype);
  if (!converted) return std::unexpected(std::move(converted.error()));
  SpaceSpec spec{std::move(shape), BoxKind{std::move(*converted)}, dtype};
  // The spec is returned only if validate accepts it; otherwise its failure is passed on
  // unchanged.
  if (auto ok = spec.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return spec;
}

}  // namespace tovrel
