// Element reads, casts, pixel rounding and range maps shared by the run-time adapter steps. Pure
// functions over immutable tensors; any thread. Failures are message texts that the
// transforms pass on unchanged. Casts read through binary64 and allocate the result once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters {

// Image buffers past this size are refused wherever they are made from outside sizes.
inline constexpr std::uint64_t kMaxImageBytes = std::uint64_t{512} << 20;

// A new C-contiguous tensor whose bytes the callback fills in place
// (the callback receives exactly nbytes of writable memory).
template <typename Fill>
std::expected<Tensor, std::string> make_tensor(DType dtype, std::vector<std::int64_t> shape,
                                               std::uint64_t byte_count, Fill&& fill);

std::vector<double> tensor_to_f64s(const Tensor& tensor);
std::vector<float> tensor_to_f32s(const Tensor& tensor);

// Floats stay floats; bool and integer targets require integral, in-range values.
std::expected<Tensor, std::string> cast_from_f64s(std::span<const double> values,
                                                  std::vector<std::int64_t> shape, DType dtype);
// The same tensor (shared storage) when the dtype already matches.
std::expected<Tensor, std::string> cast_tensor(const Tensor& tensor, DType dtype);

// Half to even, clamped to 0..255; NaN gives 0. Inline and without a libm call: adding and
// taking away 1.5 * 2^52 rounds a value in 0..255 to the nearest integer, ties to even, in
// the default rounding mode (the build never enables fast-math, so the pair stays).
inline std::uint8_t round_to_u8(double value) noexcept {
  if (!(value >= 0.0)) return 0;  // NaN and negatives
  if (value >= 255.0) return 255;
  constexpr double kShift = 6755399441055744.0;
  return static_cast<std::uint8_t>(static_cast<int>((value + kShift) - kShift));
}
std::vector<std::uint8_t> round_to_u8(std::span<const double> values);
// (v / 255) * (max - min) + min in binary32, widened.
std::vector<double> normalize_u8_values(std::span<const float> values, float min, float max);

// x -> (x - from.lo) / (from.hi - from.lo) * (to.hi - to.lo) + to.lo in binary32, bounds narrowed
// first; a source range whose binary32 width is zero is refused.
std::expected<void, std::string> remap_range(std::span<float> values, std::pair<double, double> from,
                                             std::pair<double, double> to);

// "[480, 640]".
std::string format_shape(std::span<const std::int64_t> shape);

}  // namespace tovrel::adapters

#include "adapters/apply/make_tensor.inl"
