// Resizing of uint8 HWC images: a plain two-tap bilinear and a separable two-pass resampler
// with triangle, cubic, lanczos3 and area kernels, all in binary64 and rounded to bytes once
// at the end. Coefficient tables are built once per (axis window, kernel) in a per-thread
// cache, so steady-state frames cost one lookup per axis. Any thread; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters {

struct HwcDims {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  std::uint64_t channels = 0;
};

// Exactly three axes ("expected an HWC image with 3 axes, got shape [..]"); negative sizes
// read as 0.
std::expected<HwcDims, std::string> hwc_dims(std::span<const std::int64_t> shape);
// The C-order bytes of a uint8 tensor, borrowed when it is contiguous.
std::expected<ContiguousBytes, std::string> uint8_image_bytes(const Tensor& tensor);

// Source window of one axis in pixel-edge coordinates, and the output length.
struct AxisWindow {
  std::uint64_t source_length = 0;
  double start = 0.0;
  double end = 0.0;
  std::uint64_t target_length = 0;
};

enum class ResampleKernel : std::uint8_t { Triangle = 0, Cubic = 1, Lanczos3 = 2, Area = 3 };

// One entry per output index: the source indices first .. first + count - 1 and their
// normalised weights, stored flat (entry i's weights start at offset[i]).
struct CoefficientTable {
  std::vector<std::uint64_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<double> weights;
};

CoefficientTable build_coefficient_table(const AxisWindow& window, ResampleKernel kernel);
// The calling thread's shared table for this geometry and kernel, built on first use.
std::shared_ptr<const CoefficientTable> coefficient_cache(const AxisWindow& window,
                                                          ResampleKernel kernel);

// Resize to (target_height, target_width), reading the centred window that covers the
// fraction `zoom` of each side when given. The input itself comes back in the identity
// case. Resample names: "bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area".
std::expected<Tensor, std::string> resize_image(const Tensor& image, std::uint32_t target_height,
                                                std::uint32_t target_width,
                                                std::optional<double> zoom,
                                                std::string_view resample);

std::expected<Tensor, std::string> resample_separable(const Tensor& image, const AxisWindow& rows,
                                                      const AxisWindow& columns,
                                                      ResampleKernel kernel);
std::expected<Tensor, std::string> resample_bilinear(const Tensor& image, const AxisWindow& rows,
                                                     const AxisWindow& columns);

}  // namespace tovrel::adapters
