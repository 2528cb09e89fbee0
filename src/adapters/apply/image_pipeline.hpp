// The run-time image pipeline of one image input: source pixels (an array, PNG/JPEG bytes or
// a filled frame) to uint8 HWC, then the 180-degree turn, JPEG round trip, crop and resize
// with aspect handling, and finally channel order, scaling, dtype, layout and leading axes.
// A pure function of the plan and the value; the value's storage is never written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/plan/image_input_plan.hpp"
#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters {

// What the observation holds at the camera path: an array, encoded bytes, or something else
// (monostate), which the pipeline refuses.
using ImageSourceValue = std::variant<std::monostate, Tensor, std::span<const std::uint8_t>>;

std::expected<Tensor, std::string> apply_image_input(const ImageInputPlan& plan,
                                                     const ImageSourceValue& value);

std::expected<Tensor, std::string> convert_image_layout(const Tensor& image, ImageLayout from,
                                                        ImageLayout to);
std::expected<Tensor, std::string> image_to_uint8(const Tensor& tensor,
                                                  std::optional<std::pair<double, double>> value_range);
std::expected<Tensor, std::string> rotate_180(const Tensor& image);
std::expected<Tensor, std::string> apply_jpeg_quality(const Tensor& image, int quality);
// The centred (height, width) window; callers keep it inside the image.
std::expected<Tensor, std::string> center_crop(const Tensor& image, std::uint64_t height,
                                               std::uint64_t width);
std::expected<Tensor, std::string> fit_image(const Tensor& image, std::uint32_t target_height,
                                             std::uint32_t target_width, FitMode fit,
                                             std::optional<double> zoom, std::string_view resample);
std::expected<Tensor, std::string> finish_image(const Tensor& image, const ImageInputPlan& plan);

}  // namespace tovrel::adapters
