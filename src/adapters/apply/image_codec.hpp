// Encoded images at the adapter boundary: PNG and JPEG bytes decoded to 8-bit HWC pixels
// (grey 1 channel, grey+alpha 2, RGB 3, RGBA 4), and the JPEG round trip of an image input
// (always 4:2:0 chroma subsampling). Decodes that would need more than 512 MiB are refused
// before allocating. Pure; any thread. Failures carry the codec's own text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "spaces/tensor/tensor.hpp"

namespace tovrel::adapters {

// PNG or JPEG recognised from the content; a uint8 tensor [height, width, channels].
std::expected<Tensor, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes);

// RGB pixels (height x width x 3 bytes), quality 1..100, 4:2:0.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_with_quality(
    std::span<const std::uint8_t> rgb, std::uint32_t height, std::uint32_t width, int quality);
// JPEG bytes to RGB [height, width, 3].
std::expected<Tensor, std::string> decode_jpeg_rgb(std::span<const std::uint8_t> bytes);

}  // namespace tovrel::adapters
