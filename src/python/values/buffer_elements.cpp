/*
 * Reads the elements of a Python buffer through its shape and strides and writes them packed, in C
 * order and little-endian, in a target dtype. BufferExport acquires the view, releases it when
 * destroyed, and describes it as an ElementView, whose row gives one slice along the leading axis.
 * convert_buffer_elements copies the bytes when the dtypes match; otherwise it picks a source and
 * a target element type and converts element by element. The numpy and plain roads differ mainly
 * for integer targets: plain rejects float sources and raises OverflowError on the first
 * out-of-range value, while numpy requires integral finite floats and then values in range.
 */
#include "python/values/buffer_elements.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/checked.hpp"
#include "python/tensor/buffer_format.hpp"
#include "spaces/float16.hpp"

namespace tovrel::python {
namespace {

// The element bytes are copied with memcpy in native order, which is the little-endian layout only
// on a little-endian host. On other hosts compilation fails here.
static_assert(std::endian::native == std::endian::little,
              "element bytes are little-endian and copied natively");

// Calls visit(pointer) for every element in C order until it returns false.
template <typename Visit>
bool visit_elements(const ElementView& view, Visit&& visit) {
  // A rank-0 view visits its one element at the base. An empty view visits nothing. Otherwise an
  // index walks every dimension but the last, odometer style, and the inner loop walks the last
  // dimension by its stride. For example, shape (2, 3) gives two rows of 3 visits each.
  const std::uint8_t* base = view.data;
  const auto ndim = static_cast<int>(view.shape.size());
  if (ndim == 0) return visit(base);
  if (view.count == 0) return true;
  const Py_ssize_t inner = view.shape[ndim - 1];
  const Py_ssize_t inner_stride = view.strides[ndim - 1];
  std::vector<Py_ssize_t> index(static_cast<std::size_t>(ndim), 0);
  while (true) {
    const std::uint8_t* row = base;
    for (int d = 0; d + 1 < ndim; ++d) row += index[d] * view.strides[d];
    for (Py_ssize_t i = 0; i < inner; ++i) {
      if (!visit(row + i * inner_stride)) return false;
    }
    // Carries from the second-to-last dimension upward. When every dimension wraps, d falls below
    // 0 and the walk ends; with rank 1 this happens right after the single row.
    int d = ndim - 2;
    for (; d >= 0; --d) {
      if (++index[d] < view.shape[d]) break;
      index[d] = 0;
    }
    if (d < 0) return true;
  }
}

// ---- Element types -----------------------------------------------------------------------

struct BoolByte {};
// BoolByte and Half are tag types for bool and float16 elements, which have no C++ element type
// here. load and kSize give them their one-byte and two-byte handling.
struct Half {};

template <typename T>
constexpr bool kIsFloat = std::is_same_v<T, Half> || std::is_floating_point_v<T>;
template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T>;

template <typename T>
struct Tag {
  using type = T;
};

// Calls `function` with a tag for the dtype's element type. Any dtype not listed is treated as
// double.
template <typename Function>
decltype(auto) with_element_type(DType dtype, Function&& function) {
  switch (dtype) {
    case DType::Bool: return function(Tag<BoolByte>{});
    case DType::Uint8: return function(Tag<std::uint8_t>{});
    case DType::Uint16: return function(Tag<std::uint16_t>{});
    case DType::Uint32: return function(Tag<std::uint32_t>{});
    case DType::Uint64: return function(Tag<std::uint64_t>{});
    case DType::Int8: return function(Tag<std::int8_t>{});
    case DType::Int16: return function(Tag<std::int16_t>{});
    case DType::Int32: return function(Tag<std::int32_t>{});
    case DType::Int64: return function(Tag<std::int64_t>{});
    case DType::Float16: return function(Tag<Half>{});
    case DType::Float32: return function(Tag<float>{});
    default: return function(Tag<double>{});
  }
}

// One source element as the widest value of its family.
template <typename S>
auto load(const std::uint8_t* pointer) noexcept {
  // The result type follows the source family: bool gives bool, float16 and the floats give
  // double, signed integers give int64, and unsigned integers give uint64.
  if constexpr (std::is_same_v<S, BoolByte>) {
    return *pointer != 0;
  } else if constexpr (std::is_same_v<S, Half>) {
    std::uint16_t bits;
    std::memcpy(&bits, pointer, 2);
    return double_from_float16_bits(bits);
  } else {
    S value;
    std::memcpy(&value, pointer, sizeof(S));
    if constexpr (std::is_floating_point_v<S>) {
      return static_cast<double>(value);
    } else if constexpr (std::is_signed_v<S>) {
      return static_cast<std::int64_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  }
}

template <typename D>
constexpr std::size_t kSize = std::is_same_v<D, BoolByte> ? 1 : std::is_same_v<D, Half> ? 2 : sizeof(D);

template <typename D, typename V>
void store_float(std::uint8_t* out, V value) noexcept {
  if constexpr (std::is_same_v<D, Half>) {
    const std::uint16_t bits = float16_bits_from_double(static_cast<double>(value));
    std::memcpy(out, &bits, 2);
  } else {
    const D converted = static_cast<D>(value);
    std::memcpy(out, &converted, sizeof(D));
  }
}

template <typename D, typename V>
void store_integer(std::uint8_t* out, V value) noexcept {
  const D converted = static_cast<D>(value);
  std::memcpy(out, &converted, sizeof(D));
}

// 2^bits as a double: the exclusive upper end and the lower end of integer ranges.
template <typename D>
constexpr double range_high() {
  return std::ldexp(1.0, std::numeric_limits<D>::digits);
}
template <typename D>
constexpr double range_low() {
  return std::is_signed_v<D> ? -range_high<D>() : 0.0;
}

PendingError not_integral(DType target) {
  return {PyExc_ValueError,
          fmt::format("float value supplied for integer dtype {} is not integral", target.name())};
}
PendingError not_representable(DType target) {
  return {PyExc_ValueError, fmt::format("value supplied for integer dtype {} is not representable "
                                        "in its range",
                                        target.name())};
}

template <typename S, typename D>
std::expected<void, PendingError> convert(const ElementView& view, DType target, ElementRoad road,
                                          std::uint8_t* out) {
  std::size_t written = 0;
  // Each call hands out the next packed output slot of the target's size, so the output stays
  // packed whatever the source strides are.
  auto next = [&]() { return out + (written++) * kSize<D>; };

  if constexpr (std::is_same_v<D, BoolByte>) {
    // Non-zero (and NaN) is true on both roads.
    visit_elements(view, [&](const std::uint8_t* p) {
      const auto value = load<S>(p);
      bool truth;
      if constexpr (kIsFloat<S>) {
        truth = value != 0.0 || std::isnan(value);
      } else {
        truth = value != 0;
      }
      *next() = truth ? 1 : 0;
      return true;
    });
    return {};
  } else if constexpr (kIsFloat<D>) {
    visit_elements(view, [&](const std::uint8_t* p) {
      const auto value = load<S>(p);
      if constexpr (std::is_same_v<S, BoolByte>) {
        store_float<D>(next(), value ? 1.0 : 0.0);
      } else if constexpr (kIsFloat<S>) {
        store_float<D>(next(), value);
      } else if (road == ElementRoad::Numpy && !std::is_same_v<D, Half>) {
        store_float<D>(next(), value);  // one rounding, as numpy casts
      } else {
        store_float<D>(next(), static_cast<double>(value));  // through a Python float
      }
      return true;
    });
    return {};
  } else {
    static_assert(kIsInteger<D>);
    // On the plain road, any float source raises TypeError, unless the view is empty, in which
    // case nothing is converted. Integer sources stop at the first value out of the target's
    // range. Bool sources skip the check, since 0 and 1 fit every integer type.
    if (road == ElementRoad::Plain) {
      if constexpr (kIsFloat<S>) {
        if (view.count == 0) return {};
        return std::unexpected(
            PendingError{PyExc_TypeError, "'float' object cannot be interpreted as an integer"});
      } else {
        std::optional<PendingError> failure;
        visit_elements(view, [&](const std::uint8_t* p) {
          const auto value = load<S>(p);
          if constexpr (!std::is_same_v<S, BoolByte>) {
            if (!std::in_range<D>(value)) {
              failure = PendingError{PyExc_OverflowError,
                                     ScalarError::out_of_range(fmt::format("{}", value), target)
                                         .to_string()};
              return false;
            }
          }
          store_integer<D>(next(), value);
          return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        return {};
      }
    }
    // numpy: every float must be integral and finite, then every value in range.
    bool integral = true;
    bool in_range = true;
    visit_elements(view, [&](const std::uint8_t* p) {
      const auto value = load<S>(p);
      if constexpr (kIsFloat<S>) {
        if (!std::isfinite(value) || value != std::rint(value)) {
          integral = false;
          return false;
        }
        // The range test is done in double against 2^bits. For int64, -2^63 passes but 2^63 is
        // rejected.
        if (value >= range_low<D>() && value < range_high<D>()) {
          store_integer<D>(next(), value);
        } else {
          in_range = false;
          store_integer<D>(next(), 0);
        }
      } else if constexpr (std::is_same_v<S, BoolByte>) {
        store_integer<D>(next(), value ? 1 : 0);
      } else {
        if (std::in_range<D>(value)) {
          store_integer<D>(next(), value);
        } else {
          in_range = false;
          store_integer<D>(next(), 0);
        }
      }
      return true;
    });
    if (!integral) return std::unexpected(not_integral(target));
    if (!in_range) return std::unexpected(not_representable(target));
    return {};
  }
}

}  // namespace

// Dimensions of size 1 may have any stride, and an empty view always counts as contiguous. For
// example, shape (2, 3) in float32 needs strides (12, 4).
bool ElementView::is_c_contiguous() const noexcept {
  if (count == 0) return true;
  Py_ssize_t expected = static_cast<Py_ssize_t>(dtype.item_size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    if (shape[d] != 1 && strides[d] != expected) return false;
    expected *= shape[d];
  }
  return true;
}

// Drops the leading axis and offsets the data by index strides along it. The count is divided by
// the leading dimension, and a zero leading dimension gives 0. The view must have at least one
// dimension.
ElementView ElementView::row(std::size_t index) const noexcept {
  ElementView row = *this;
  row.data = data + static_cast<Py_ssize_t>(index) * strides[0];
  row.shape = shape.subspan(1);
  row.strides = strides.subspan(1);
  row.count = shape[0] == 0 ? 0 : count / static_cast<std::uint64_t>(shape[0]);
  return row;
}

BufferExport::~BufferExport() {
  if (held_) PyBuffer_Release(&view_);
}

// Returns 0 for an object that is not a buffer, for a buffer error that clear_ordinary_error
// clears, and for a layout this code does not read: suboffsets, a missing shape or strides, an
// unknown format, a negative dimension or an overflowing count. held_ is set before these checks,
// so a rejected view is still released by the destructor.
int BufferExport::acquire(PyObject* object) {
  if (!PyObject_CheckBuffer(object)) return 0;
  if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
    return clear_ordinary_error() ? 0 : -1;
  }
  held_ = true;
  if (view_.suboffsets != nullptr || view_.ndim < 0) return 0;
  if (view_.ndim > 0 && (view_.strides == nullptr || view_.shape == nullptr)) return 0;
  auto dtype = dtype_from_buffer_format(view_.format, view_.itemsize);
  if (!dtype) return 0;
  const auto ndim = static_cast<std::size_t>(view_.ndim);
  std::uint64_t count = 1;
  for (std::size_t d = 0; d < ndim; ++d) {
    const Py_ssize_t dim = view_.shape[d];
    auto next = checked_mul(count, static_cast<std::uint64_t>(dim));
    if (dim < 0 || !next) return 0;
    count = *next;
  }
  elements_.data = static_cast<const std::uint8_t*>(view_.buf);
  elements_.shape = {view_.shape, ndim};
  elements_.strides = {view_.strides, ndim};
  elements_.dtype = *dtype;
  elements_.count = count;
  return 1;
}

// `out` must hold the source's element count times the target's item size. Bool is kept out of the
// copy path so that source bytes other than 0 and 1 are turned into 0 and 1 by the conversion.
std::expected<void, PendingError> convert_buffer_elements(const ElementView& source, DType target,
                                                          ElementRoad road,
                                                          std::span<std::uint8_t> out) {
  // The same element type needs no conversion: a copy (or a gather) of the bytes.
  if (source.dtype == target && target != DType::Bool) {
    if (source.is_c_contiguous()) {
      if (!out.empty()) std::memcpy(out.data(), source.data, out.size());
      return {};
    }
    const std::size_t item = target.item_size();
    std::uint8_t* cursor = out.data();
    visit_elements(source, [&](const std::uint8_t* p) {
      std::memcpy(cursor, p, item);
      cursor += item;
      return true;
    });
    return {};
  }
  // The nested dispatch instantiates convert for every pair of source and target types, and the
  // pair is chosen at run time from the two dtypes.
  return with_element_type(source.dtype, [&](auto source_tag) {
    return with_element_type(target, [&](auto target_tag) {
      using S = typename decltype(source_tag)::type;
      using D = typename decltype(target_tag)::type;
      return convert<S, D>(source, target, road, out.data());
    });
  });
}

}  // namespace tovrel::python
