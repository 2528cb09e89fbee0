/*
 * Converts tensor elements to and from binary64 and provides small numeric helpers used by the
 * adapter steps. Reads go through read_elements, which decodes every element of the contiguous
 * bytes into binary64. tensor_to_f32s narrows that result. cast_tensor sends a tensor through
 * tensor_to_f64s and cast_from_f64s, and the latter checks integrality and range for each element
 * before encoding it. The pixel rounding, u8 normalisation, affine range map and shape formatting
 * helpers are independent of each other and carry no shared state.
 */
#include "adapters/apply/value_casts.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode.hpp"

#include "base/float_text.hpp"
#include "spaces/float16.hpp"

namespace tovrel::adapters {
namespace {

// Element `index` of contiguous little-endian `bytes` as binary64, exactly as the scalar
// codec reads it (bool 0/1, uint64 unsigned, other integers signed, floats widened).
template <typename Out>
void read_elements(const Tensor& tensor, std::vector<Out>& out) {
  // The element count is the byte length divided by the item size. A zero item size yields no
  // elements, so nothing is divided by zero.
  const ContiguousBytes contiguous = tensor.contiguous_bytes();
  const std::span<const std::uint8_t> bytes = contiguous.bytes();
  const DType dtype = tensor.dtype();
  const std::size_t item = dtype.item_size();
  const std::size_t count = item == 0 ? 0 : bytes.size() / item;
  out.resize(count);
  const std::uint8_t* p = bytes.data();
  // `each` applies one loader to every element. `as` builds a loader that memcpys an element of
  // the given type, so unaligned offsets are fine and the bytes are read in host order.
  auto each = [&](auto load) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Out>(load(p + i * item));
  };
  auto as = [](auto zero) {
    return [](const std::uint8_t* at) {
      decltype(zero) v;
      std::memcpy(&v, at, sizeof(v));
      return v;
    };
  };
  switch (dtype) {
    case DType::Bool: each([](const std::uint8_t* at) { return *at != 0 ? 1.0 : 0.0; }); break;
    case DType::Uint8: each([](const std::uint8_t* at) { return static_cast<double>(*at); }); break;
    case DType::Uint16: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::uint16_t{})(at)); }); break;
    case DType::Uint32: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::uint32_t{})(at)); }); break;
    case DType::Uint64: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::uint64_t{})(at)); }); break;
    case DType::Int8: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::int8_t{})(at)); }); break;
    case DType::Int16: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::int16_t{})(at)); }); break;
    case DType::Int32: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::int32_t{})(at)); }); break;
    case DType::Int64: each([&](const std::uint8_t* at) { return static_cast<double>(as(std::int64_t{})(at)); }); break;
    case DType::Float16:
      each([&](const std::uint8_t* at) { return double_from_float16_bits(as(std::uint16_t{})(at)); });
      break;
    case DType::Float32: each([&](const std::uint8_t* at) { return static_cast<double>(as(float{})(at)); }); break;
    case DType::Float64: each([&](const std::uint8_t* at) { return as(double{})(at); }); break;
    // A dtype without a loader here produces an empty vector, not an error.
    default: out.clear(); break;
  }
}

// Unspecified counts as a float type here. cast_from_f64s refuses Unspecified before this test is
// reached.
bool is_float_dtype(DType dtype) {
  return dtype == DType::Float16 || dtype == DType::Float32 || dtype == DType::Float64 ||
         dtype == DType::Unspecified;
}

// Both bounds are 2^63. Values at or above it clamp to INT64_MAX, values below -2^63 clamp to
// INT64_MIN, and values in between truncate toward zero.
std::int64_t saturate_to_i64(double value) noexcept {
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::vector<double> tensor_to_f64s(const Tensor& tensor) {
  std::vector<double> out;
  read_elements(tensor, out);
  return out;
}

std::vector<float> tensor_to_f32s(const Tensor& tensor) {
  std::vector<double> wide = tensor_to_f64s(tensor);
  return std::vector<float>(wide.begin(), wide.end());
}

std::expected<Tensor, std::string> cast_from_f64s(std::span<const double> values,
                                                  std::vector<std::int64_t> shape, DType dtype) {
  if (dtype == DType::Unspecified) {
    return std::unexpected(std::string("cannot encode or decode scalars with unspecified dtype"));
  }
  const std::uint64_t byte_count = std::uint64_t{values.size()} * dtype.item_size();
  std::string failure;
  // The fill callback cannot return an error, so the first failing element records a message in
  // `failure` and stops the loop. The half-filled tensor is then discarded.
  auto tensor = make_tensor(dtype, std::move(shape), byte_count, [&](std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    const std::size_t item = dtype.item_size();
    if (is_float_dtype(dtype)) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        encode_scalar_to(Scalar::Float(values[i]), dtype, p + i * item);
      }
      return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      // NaN and the infinities fail this test as well: inf - inf is NaN.
      if (!(v - std::trunc(v) == 0.0)) {
        failure = fmt::format("cannot cast non-integral value {} to {}", format_shortest(v),
                              dtype.name());
        return;
      }
      // Values at or past 2^63 go through the unsigned range check so that uint64 keeps
      // them exactly; everything else through the signed one.
      Scalar scalar = Scalar::Int(0);
      if (v >= 9223372036854775808.0 || v < -9223372036854775808.0) {
        if (v < 0.0 || v >= 18446744073709551616.0 || dtype != DType::Uint64) {
          failure = fmt::format("value {} is out of range for {}", format_shortest(v), dtype.name());
          return;
        }
        scalar = Scalar::Uint(static_cast<std::uint64_t>(v));
      } else {
        const std::int64_t integer = saturate_to_i64(v);
        // Bool accepts only 0 and 1. Every other integer target defers to the signed range check
        // for its dtype.
        const bool in_range = dtype == DType::Bool
                                  ? (integer == 0 || integer == 1)
                                  : check_signed_integer_range(integer, dtype).has_value();
        if (!in_range) {
          failure = fmt::format("value {} is out of range for {}", integer, dtype.name());
          return;
        }
        scalar = dtype == DType::Bool ? Scalar::Bool(integer == 1) : Scalar::Int(integer);
      }
      encode_scalar_to(scalar, dtype, p + i * item);
    }
  });
  // A cast failure is reported before the tensor result, so an error from make_tensor itself shows
  // only when every element passed.
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return tensor;
}

std::expected<Tensor, std::string> cast_tensor(const Tensor& tensor, DType dtype) {
  // A matching dtype returns the input as is, without reading or copying any elements.
  if (tensor.dtype() == dtype) return tensor;
  const std::vector<double> values = tensor_to_f64s(tensor);
  return cast_from_f64s(values, std::vector<std::int64_t>(tensor.shape().begin(), tensor.shape().end()),
                        dtype);
}

std::vector<std::uint8_t> round_to_u8(std::span<const double> values) {
  std::vector<std::uint8_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = round_to_u8(values[i]);
  return out;
}

// For example, with min -1 and max 1, the value 255 gives 255 / 255 * 2 - 1 = 1, and 0 gives -1.
// Each step runs in binary32 and is widened only at the end.
std::vector<double> normalize_u8_values(std::span<const float> values, float min, float max) {
  std::vector<double> out(values.size());
  const float span = max - min;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = static_cast<double>(values[i] / 255.0f * span + min);
  }
  return out;
}

std::expected<void, std::string> remap_range(std::span<float> values, std::pair<double, double> from,
                                             std::pair<double, double> to) {
  const auto a = static_cast<float>(from.first);
  const auto b = static_cast<float>(from.second);
  const auto c = static_cast<float>(to.first);
  const auto d = static_cast<float>(to.second);
  // The zero-width test uses the narrowed binary32 bounds, so two distinct doubles that narrow to
  // the same float are refused too.
  const float width = b - a;
  if (width == 0.0f) return std::unexpected(std::string("source range for an affine map has zero width"));
  // For example, mapping (0, 1) to (-1, 1) turns 0.25 into 0.25 / 1 * 2 - 1 = -0.5.
  for (float& x : values) x = (x - a) / width * (d - c) + c;
  return {};
}

std::string format_shape(std::span<const std::int64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace tovrel::adapters
