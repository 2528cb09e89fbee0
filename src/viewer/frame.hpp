// Frames as the viewer handles them: `RgbFrame` (packed 8-bit RGB, rows top to bottom),
// built from a raw height x width x channels buffer, encoded as PNG or JPEG, and resampled
// with a triangle filter. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrel::viewer {

struct RgbFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes, R G B per pixel
};

// One pass, one allocation. Nothing for a channel count of 0 or 2, a buffer shorter than
// width * height * channels, or a byte count that overflows; extra trailing bytes are
// ignored; 1 channel is grey, 4 or more keep the first three bytes (alpha is dropped).
std::optional<RgbFrame> rgb_frame_from_hwc(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t channels);

// PNG (fast compression, adaptive row filters, no ancillary chunks) when `png`, else JPEG at
// `quality` clamped to 1..100. Nothing when the encoder refuses the image (an empty one).
std::optional<std::vector<std::uint8_t>> encode_frame_image(const RgbFrame& frame, bool png, std::uint8_t quality);

// The frame resampled to width x height (each at least 1) with a separable triangle filter
// whose support widens with the reduction, so downscaling averages rather than skips.
RgbFrame resample_triangle(const RgbFrame& frame, std::uint32_t width, std::uint32_t height);

}  // namespace tovrel::viewer
