// The Box value check: form (kind, shape, dtype), per-element bounds, then one walk over the
// elements in row-major order. Every dtype except the 64-bit integers and float16 widens
// exactly to binary64, together with its bounds, so those walks compare native doubles in a
// tight loop; the 64-bit integers and float16 go through the exact scalar order instead.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "spaces/value_checks.hpp"

namespace tovrel::value_checks {
namespace {

// Element bytes are copied straight into native integers and floats, which matches their
// little-endian layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "element bytes are little-endian and loaded natively");

// The native walk reads an absent bound as this infinity, so a non-NaN element never fails a
// comparison against it.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Shape [2, 3] prints as "[2, 3]".
std::string shape_text(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// One side of an element's bounds: a scalar, or no bound.
struct ScalarBound {
  // When false the side has no bound and value is ignored.
  bool present = false;
  Scalar value = Scalar::Float(0.0);
};

// A non-finite bound, either infinity or NaN, counts as no bound at all, so low=-inf admits every
// value.
ScalarBound float_bound(double value) {
  return std::isfinite(value) ? ScalarBound{true, Scalar::Float(value)} : ScalarBound{};
}

// The bounds of every element, without materialising them per element.
class ElementBounds {
 public:
  // uniform gives every element the same pair; the two other forms read each element's bounds
  // through pointers into the bound vectors.
  enum class Form : unsigned char { uniform, elementwise, typed_elementwise };

  static ElementBounds uniform(ScalarBound lower, ScalarBound upper) {
    ElementBounds b;
    b.lower_ = lower;
    b.upper_ = upper;
    return b;
  }
  // Only the vectors' data pointers are kept, so the vectors must outlive this object and hold at
  // least as many entries as the walk reads.
  static ElementBounds elementwise(const std::vector<double>& low,
                                   const std::vector<double>& high) {
    ElementBounds b;
    b.form_ = Form::elementwise;
    b.low_doubles_ = low.data();
    b.high_doubles_ = high.data();
    return b;
  }
  static ElementBounds typed_elementwise(const std::vector<std::uint8_t>& low,
                                         const std::vector<std::uint8_t>& high, DType dtype) {
    ElementBounds b;
    b.form_ = Form::typed_elementwise;
    b.low_bytes_ = low.data();
    b.high_bytes_ = high.data();
    b.dtype_ = dtype;
    return b;
  }

  Form form() const noexcept { return form_; }

  // The index is ignored for uniform bounds; typed bounds are always present and are decoded from
  // the i-th item of the bytes.
  ScalarBound lower(std::uint64_t i) const noexcept {
    switch (form_) {
      case Form::uniform: return lower_;
      case Form::elementwise: return float_bound(low_doubles_[i]);
      case Form::typed_elementwise: return {true, typed(low_bytes_, i)};
    }
    // Reached only for a Form value outside the three enumerators; it returns no bound.
    return {};
  }
  ScalarBound upper(std::uint64_t i) const noexcept {
    switch (form_) {
      case Form::uniform: return upper_;
      case Form::elementwise: return float_bound(high_doubles_[i]);
      case Form::typed_elementwise: return {true, typed(high_bytes_, i)};
    }
    return {};
  }

  // The bounds as binary64 with "no bound" as an infinity; exact for the dtypes of the
  // native walk, where every scalar of the dtype widens exactly.
  double lower_double(std::uint64_t i) const noexcept { return as_double(lower(i), -infinity); }
  double upper_double(std::uint64_t i) const noexcept { return as_double(upper(i), infinity); }

 private:
  // Decodes the i-th item at byte offset i × item_size; for Int16, item 3 starts at byte 6.
  Scalar typed(const std::uint8_t* bytes, std::uint64_t i) const noexcept {
    const std::size_t item = dtype_.item_size();
    return decode_scalar(std::span<const std::uint8_t>(bytes + i * item, item), dtype_);
  }
  double as_double(ScalarBound bound, double absent) const noexcept {
    return bound.present ? scalar_to_double(bound.value, dtype_) : absent;
  }

  Form form_ = Form::uniform;
  ScalarBound lower_;
  ScalarBound upper_;
  // Set only by elementwise; null otherwise.
  const double* low_doubles_ = nullptr;
  const double* high_doubles_ = nullptr;
  // Set only by typed_elementwise, together with dtype_.
  const std::uint8_t* low_bytes_ = nullptr;
  const std::uint8_t* high_bytes_ = nullptr;
  DType dtype_;
};

// Typed bounds of one side: their scalars must decode and number `expected`.
std::optional<ValueCheck> check_typed_side(const std::vector<std::uint8_t>& bytes, DType dtype,
                                           std::uint64_t expected, const LabelPath& label) {
  const std::size_t item = dtype.item_size();
  // An item size of 0 marks an unspecified dtype, and catching it here keeps the divisions below
  // from dividing by zero.
  if (item == 0) {
    return invalid(
        label, "cannot decode typed Box bounds: " + ScalarError::unspecified_dtype().to_string());
  }
  // A partial trailing item is a decoding error, reported before the count: for Int32, 10 bytes
  // fail here while 12 bytes pass on as 3 elements.
  if (bytes.size() % item != 0) {
    return invalid(label,
                   "cannot decode typed Box bounds: " +
                       ScalarError::byte_length_mismatch(bytes.size(), item, dtype).to_string());
  }
  if (bytes.size() / item != expected) {
    return invalid(label,
                   fmt::format("Box typed bounds length mismatch: expected {} elements, got {}",
                               expected, bytes.size() / item));
  }
  return std::nullopt;
}

// Turns the kind's bounds into an ElementBounds, or into the outcome that ends the check; a kind
// with no bounds at all behaves like UnboundedBounds.
std::variant<ElementBounds, ValueCheck> element_bounds(const BoxKind& kind, DType dtype,
                                                       std::uint64_t numel,
                                                       const LabelPath& label) {
  ElementBounds none = ElementBounds::uniform({}, {});
  if (!kind.bounds) return none;
  return std::visit(
      [&](const auto& arm) -> std::variant<ElementBounds, ValueCheck> {
        using Arm = std::decay_t<decltype(arm)>;
        if constexpr (std::is_same_v<Arm, UnboundedBounds>) {
          return none;
        } else if constexpr (std::is_same_v<Arm, UniformBounds>) {
          // Infinite uniform bounds become absent sides through float_bound.
          return ElementBounds::uniform(float_bound(arm.low), float_bound(arm.high));
        } else if constexpr (std::is_same_v<Arm, ElementwiseBounds>) {
          // Both sides must hold exactly numel doubles, and the message shows both lengths.
          if (arm.low.size() != numel || arm.high.size() != numel) {
            return invalid(label, fmt::format("Box elementwise bounds length mismatch: expected {} "
                                              "elements, got low={}, high={}",
                                              numel, arm.low.size(), arm.high.size()));
          }
          return ElementBounds::elementwise(arm.low, arm.high);
        } else {
          // Typed uniform bounds carry one item per side and typed elementwise bounds carry numel;
          // both sides are length-checked before anything is decoded.
          const std::uint64_t expected = std::is_same_v<Arm, TypedUniformBounds> ? 1 : numel;
          if (auto problem = check_typed_side(arm.low, dtype, expected, label)) return *problem;
          if (auto problem = check_typed_side(arm.high, dtype, expected, label)) return *problem;
          if constexpr (std::is_same_v<Arm, TypedUniformBounds>) {
            return ElementBounds::uniform({true, decode_scalar(arm.low, dtype)},
                                          {true, decode_scalar(arm.high, dtype)});
          } else {
            return ElementBounds::typed_elementwise(arm.low, arm.high, dtype);
          }
        }
      },
      *kind.bounds);
}

// A NaN element is invalid, while a value outside its bounds is out of bounds; the two are
// different outcome kinds.
ValueCheck nan_element(const LabelPath& label, std::uint64_t i) {
  return invalid(label, fmt::format("Box value at element {} is NaN", i));
}
ValueCheck below_low(const LabelPath& label, std::uint64_t i) {
  return out_of_bounds(label,
                       fmt::format("Box value at element {} out of bounds: below low bound", i));
}
ValueCheck above_high(const LabelPath& label, std::uint64_t i) {
  return out_of_bounds(label,
                       fmt::format("Box value at element {} out of bounds: above high bound", i));
}

// Walk through decode_scalar and compare_scalars: exact for every dtype.
ValueCheck walk_scalars(std::span<const std::uint8_t> elements, std::uint64_t numel, DType dtype,
                        const ElementBounds& bounds, const LabelPath& label) {
  // A NaN anywhere wins over a bounds problem. If element 2 is above high and element 5 is NaN,
  // the walk remembers the first problem, keeps decoding and reports the NaN at element 5.
  const std::size_t item = dtype.item_size();
  std::optional<ValueCheck> remembered;
  for (std::uint64_t i = 0; i < numel; ++i) {
    const Scalar element = decode_scalar(elements.subspan(i * item, item), dtype);
    if (element.is_float() && std::isnan(element.as_float())) return nan_element(label, i);
    // Once a bounds problem is remembered, later elements are only checked for NaN.
    if (remembered) continue;
    const ScalarBound lower = bounds.lower(i);
    const ScalarBound upper = bounds.upper(i);
    // Below-low is tested first, so an element that fails both sides is reported as below low.
    if (lower.present &&
        compare_scalars(lower.value, element, dtype) == std::partial_ordering::greater) {
      remembered = below_low(label, i);
    } else if (upper.present &&
               compare_scalars(element, upper.value, dtype) == std::partial_ordering::greater) {
      remembered = above_high(label, i);
    }
  }
  return remembered ? std::move(*remembered) : ValueCheck::valid();
}

template <typename T>
double load_element(const std::uint8_t* p) noexcept {
  // bool is read from one byte, with any non-zero byte as 1.0; other types are copied with memcpy,
  // which works for unaligned element bytes.
  if constexpr (std::is_same_v<T, bool>) {
    return *p != 0 ? 1.0 : 0.0;
  } else {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
  }
}

// The native walk: elements and bounds widened exactly to binary64. A NaN bound never fails
// a comparison, as an unordered scalar comparison never does.
template <typename T, bool uniform>
ValueCheck walk_native(std::span<const std::uint8_t> elements, std::uint64_t numel,
                       const ElementBounds& bounds, const LabelPath& label) {
  // A bool element is one byte, whatever sizeof(bool) is.
  constexpr std::size_t item = std::is_same_v<T, bool> ? 1 : sizeof(T);
  // Only float and double elements can be NaN; integer walks skip that test.
  constexpr bool may_be_nan = std::is_floating_point_v<T>;
  const std::uint8_t* data = elements.data();
  // Read only for uniform bounds: per-element bounds may have no element 0.
  const double uniform_low = uniform ? bounds.lower_double(0) : 0.0;
  const double uniform_high = uniform ? bounds.upper_double(0) : 0.0;
  std::uint64_t i = 0;
  std::optional<ValueCheck> remembered;
  for (; i < numel; ++i) {
    const double x = load_element<T>(data + i * item);
    if (may_be_nan && std::isnan(x)) return nan_element(label, i);
    // With absent bounds read as ±infinity, a non-NaN element always passes both tests.
    const double low = uniform ? uniform_low : bounds.lower_double(i);
    const double high = uniform ? uniform_high : bounds.upper_double(i);
    // The walk stops at the first bounds problem, and for integer types that problem is the
    // result.
    if (low > x) {
      remembered = below_low(label, i);
      break;
    }
    if (x > high) {
      remembered = above_high(label, i);
      break;
    }
  }
  if (!remembered) return ValueCheck::valid();
  // After the first bounds problem only a NaN can change the outcome.
  if constexpr (may_be_nan) {
    // The scan resumes after the failing element, so a later NaN still replaces the bounds
    // outcome, as in walk_scalars.
    for (++i; i < numel; ++i) {
      if (std::isnan(load_element<T>(data + i * item))) return nan_element(label, i);
    }
  }
  return std::move(*remembered);
}

template <typename T>
ValueCheck walk_native(std::span<const std::uint8_t> elements, std::uint64_t numel,
                       const ElementBounds& bounds, const LabelPath& label) {
  // The bounds form is tested once here rather than per element, so the uniform walk reads its
  // bounds only once.
  if (bounds.form() == ElementBounds::Form::uniform) {
    return walk_native<T, true>(elements, numel, bounds, label);
  }
  return walk_native<T, false>(elements, numel, bounds, label);
}

// Steps 1 to 4, shared by both walks: the tensor, or the outcome that ends the check.
std::variant<std::pair<const Tensor*, ElementBounds>, ValueCheck> prepare(const SpaceSpec& spec,
                                                                          const BoxKind& kind,
                                                                          const ValueTree& value,
                                                                          const LabelPath& label) {
  // Steps in order: a Box value, the exact shape, the exact dtype, then bounds that fit numel; the
  // first failure is returned.
  const BoxValue* box = value.get_if<BoxValue>();
  if (box == nullptr) return invalid(label, "expected Box value");
  const Tensor& tensor = box->tensor;
  if (!std::ranges::equal(tensor.shape(), spec.shape)) {
    return invalid(label, fmt::format("shape mismatch: expected {}, got {}", shape_text(spec.shape),
                                      shape_text(tensor.shape())));
  }
  if (tensor.dtype() != spec.dtype) {
    return invalid(label, fmt::format("dtype mismatch: expected {}, got {}",
                                      spec.dtype.debug_name(), tensor.dtype().debug_name()));
  }
  auto bounds = element_bounds(kind, spec.dtype, tensor.numel(), label);
  if (auto* problem = std::get_if<ValueCheck>(&bounds)) return std::move(*problem);
  // The tensor pointer refers into value and is valid only while value lives; the ElementBounds
  // holds pointers into kind.
  return std::pair{&tensor, std::get<ElementBounds>(bounds)};
}

}  // namespace

ValueCheck check_box_value(const SpaceSpec& spec, const BoxKind& kind, const ValueTree& value,
                           const LabelPath& label) {
  auto prepared = prepare(spec, kind, value, label);
  if (auto* problem = std::get_if<ValueCheck>(&prepared)) return std::move(*problem);
  const auto& [tensor, bounds] = std::get<0>(prepared);
  // contiguous is kept for the whole walk because elements is a view of its bytes.
  const ContiguousBytes contiguous = tensor->contiguous_bytes();
  const std::span<const std::uint8_t> elements = contiguous.bytes();
  const std::uint64_t numel = tensor->numel();
  // The native walk covers Bool, the 8- to 32-bit integers, Float32 and Float64; Uint64, Int64,
  // Float16 and any other dtype take the exact scalar walk.
  switch (tensor->dtype()) {
    case DType::Bool: return walk_native<bool>(elements, numel, bounds, label);
    case DType::Uint8: return walk_native<std::uint8_t>(elements, numel, bounds, label);
    case DType::Uint16: return walk_native<std::uint16_t>(elements, numel, bounds, label);
    case DType::Uint32: return walk_native<std::uint32_t>(elements, numel, bounds, label);
    case DType::Int8: return walk_native<std::int8_t>(elements, numel, bounds, label);
    case DType::Int16: return walk_native<std::int16_t>(elements, numel, bounds, label);
    case DType::Int32: return walk_native<std::int32_t>(elements, numel, bounds, label);
    case DType::Float32: return walk_native<float>(elements, numel, bounds, label);
    case DType::Float64: return walk_native<double>(elements, numel, bounds, label);
    default: return walk_scalars(elements, numel, tensor->dtype(), bounds, label);
  }
}

// Uses the same preparation and outcome rules as check_box_value, but always goes through the
// scalar walk, for every dtype.
ValueCheck check_box_value_reference(const SpaceSpec& spec, const BoxKind& kind,
                                     const ValueTree& value, const LabelPath& label) {
  auto prepared = prepare(spec, kind, value, label);
  if (auto* problem = std::get_if<ValueCheck>(&prepared)) return std::move(*problem);
  const auto& [tensor, bounds] = std::get<0>(prepared);
  const ContiguousBytes contiguous = tensor->contiguous_bytes();
  return walk_scalars(contiguous.bytes(), tensor->numel(), tensor->dtype(), bounds, label);
}

}  // namespace tovrel::value_checks
