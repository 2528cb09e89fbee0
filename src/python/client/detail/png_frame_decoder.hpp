// Render frames (PNG files) into 8-bit pixels for the clients' `render`: grey stays one
// channel, RGB three, RGBA four; every other layout (grey with alpha, 16-bit, palette or
// colour-key transparency) becomes 8-bit RGBA. Images whose decoded pixels would exceed
// 512 MiB are refused before anything is allocated for them. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tovrel::python {

inline constexpr std::uint64_t max_decoded_frame_bytes = std::uint64_t{512} << 20;

struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 1, 3 or 4
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved
};

// The decoder's text on failure ("not a PNG file", libpng's own messages, or the size limit).
std::expected<DecodedFrame, std::string> decode_png_frame(std::span<const std::uint8_t> bytes);

}  // namespace tovrel::python
