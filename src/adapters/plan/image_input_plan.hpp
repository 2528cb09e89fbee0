// What the run-time image pipeline needs of a resolved image input: where its pixels come
// from, their geometry (turn, JPEG round trip, crop, resize with aspect handling) and the
// output form (channel order, scaling, dtype, layout, leading axes). Built once by plan
// resolution and only read afterwards.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/model_spec.hpp"
#include "adapters/spec/node_path.hpp"

namespace tovrel::adapters {

struct ImageCrop {
  enum class Kind : std::uint8_t { Side, Area };
  enum class Mode : std::uint8_t { Zoom, Slice };
  Kind kind = Kind::Side;
  double area = 0.0;
  double side = 1.0;
  Mode mode = Mode::Zoom;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> slice_size;

  // What an axis of n pixels keeps: n * side rounded half away from zero (saturating), at
  // least 1 and at most max(n, 1). The one rule of resolution (slice size, the source size
  // a fit is decided on) and of the run-time pipeline (the slice it cuts).
  std::uint64_t kept_side(std::uint64_t n) const noexcept {
    const double r = std::round(static_cast<double>(n) * side);
    std::uint64_t kept = 0;
    if (r >= 18446744073709551616.0) {
      kept = UINT64_MAX;
    } else if (r > 0.0) {
      kept = static_cast<std::uint64_t>(r);
    }
    return std::clamp<std::uint64_t>(kept, 1, std::max<std::uint64_t>(n, 1));
  }
};

// A zero-filled frame for an optional camera the environment lacks.
struct ZeroImageSource {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
};

struct ImageInputPlan {
  NodePath path;         // where the model input goes in the payload
  NodePath camera_path;  // the bound camera in the observation; empty for a zero frame
  // The bound camera's frames as its space declares them (shape in its own layout, element
  // type name); empty for a zero frame.
  std::vector<std::int64_t> camera_shape;
  std::string camera_dtype;
  bool normalize = false;
  std::pair<double, double> normalize_range{0.0, 1.0};
  std::optional<std::pair<double, double>> value_range;
  std::optional<ImageCrop> crop;
  std::string resample = "bilinear_aa";
  std::string dtype = "uint8";
  std::optional<std::vector<std::int32_t>> offsets;
  std::optional<std::pair<std::string, std::string>> role_fallback;
  std::optional<ZeroImageSource> zero_source;  // absent: the bound camera
  std::uint64_t frame_bytes = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> target;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> render_checked;
  std::uint32_t lead_dims = 0;
  std::uint32_t stack = 1;
  std::optional<std::uint8_t> jpeg_quality;
  ImageLayout env_layout = ImageLayout::Hwc;
  ImageLayout layout = ImageLayout::Hwc;
  bool rotate_180 = false;
  bool swap_bgr = false;
  StackPad stack_pad = StackPad::First;
  FitMode fit = FitMode::Stretch;
  std::uint8_t fill = 0;
};

}  // namespace tovrel::adapters
