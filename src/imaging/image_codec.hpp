// PNG and JPEG through libpng and libjpeg, set up once for every part of the system that
// reads or writes images: the live viewer's frames, the adapters' image inputs and the
// environment client's render frames. Each caller passes the settings that make it differ
// (compression, chroma subsampling, channel layout, decode limit) and words failures its own
// way; libraries' texts come back as they are. Decodes are refused before allocating when
// the pixels would pass the caller's limit. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tovrel::imaging {

// libjpeg's largest width or height.
inline constexpr std::uint32_t kJpegMaxDimension = 65500;

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;  // row-major, channels interleaved, 8 bits each
};

struct DecodeFailure {
  bool too_large = false;  // the caller's limit; no text then
  std::string message;     // the library's own text otherwise
};

// How a PNG's channels come out. Both expand palettes, bit depths below 8 and colour keys,
// and scale 16-bit samples to 8 bits (value / 257, rounded) wherever they touch them.
enum class PngChannels : std::uint8_t {
  // The stored layout: grey 1, grey+alpha 2, RGB 3, RGBA 4.
  Stored,
  // 8-bit (or palette) grey and RGB without a colour key stay 1 and 3 channels, 8-bit RGBA
  // stays 4; every other layout becomes RGBA with an opaque alpha where it has none.
  GreyRgbOrRgba,
};

// The eight bytes every PNG file opens with.
bool has_png_signature(std::span<const std::uint8_t> bytes);

std::expected<DecodedImage, DecodeFailure> decode_png(std::span<const std::uint8_t> bytes, PngChannels channels,
                                                      std::uint64_t max_bytes);

// JPEG to grey 1 or RGB 3 channels (`force_rgb`: always RGB).
std::expected<DecodedImage, DecodeFailure> decode_jpeg(std::span<const std::uint8_t> bytes, bool force_rgb,
                                                       std::uint64_t max_bytes);

struct PngEncodeSettings {
  int compression_level = -1;     // zlib's 0..9 (1 the fastest); -1 its default
  bool adaptive_filters = false;  // try every row filter instead of libpng's choice
};

// Packed RGB rows (width * height * 3 bytes) to PNG, no ancillary chunks.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb(std::span<const std::uint8_t> rgb,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     PngEncodeSettings settings);

enum class JpegChroma : std::uint8_t {
  LibraryDefault,
  Subsampled420,  // luma sampled 2x2 against both chroma planes whatever the quality
};

// Packed RGB rows to JPEG at `quality` (1..100, the caller's to check).
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rgb(std::span<const std::uint8_t> rgb,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      int quality, JpegChroma chroma);

}  // namespace tovrel::imaging
