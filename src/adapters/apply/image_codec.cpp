/*
 * Decodes PNG or JPEG bytes into uint8 tensors of shape [height, width, channels] through the
 * imaging codec, and encodes RGB pixels as 4:2:0 JPEG after checking sizes and quality. Every
 * decode passes kMaxImageBytes, so an oversized image fails with a message naming the limit.
 * to_tensor wraps each decoded pixel buffer in a tensor of its reported dimensions.
 */
#include "adapters/apply/image_codec.hpp"

#include <fmt/format.h>

#include "adapters/apply/value_casts.hpp"
#include "imaging/image_codec.hpp"

namespace tovrel::adapters {
namespace {

std::expected<Tensor, std::string> to_tensor(std::expected<imaging::DecodedImage, imaging::DecodeFailure> decoded) {
  if (!decoded) {
    // A too-large failure gets a message naming the limit; any other failure passes the codec's
    // text through unchanged.
    if (decoded.error().too_large) {
      return std::unexpected(fmt::format("image exceeds the {} byte decode limit", kMaxImageBytes));
    }
    return std::unexpected(std::move(decoded.error().message));
  }
  auto tensor = Tensor::from_bytes(std::move(decoded->pixels), {decoded->height, decoded->width, decoded->channels},
                                   DType::Uint8);
  if (!tensor) return std::unexpected(tensor.error().to_string());
  return std::move(*tensor);
}

}  // namespace

std::expected<Tensor, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  // PNG is tested first. JPEG is recognised by the FF D8 FF bytes at the very start; anything else
  // is refused.
  if (imaging::has_png_signature(bytes)) {
    return to_tensor(imaging::decode_png(bytes, imaging::PngChannels::Stored, kMaxImageBytes));
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return to_tensor(imaging::decode_jpeg(bytes, false, kMaxImageBytes));
  }
  return std::unexpected(std::string("the format could not be determined (expected PNG or JPEG)"));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_with_quality(
    std::span<const std::uint8_t> rgb, std::uint32_t height, std::uint32_t width, int quality) {
  // Each side must be 1..65535 because JPEG stores sizes in 16 bits.
  if (height == 0 || width == 0 || height > 65535 || width > 65535) {
    return std::unexpected(fmt::format("invalid JPEG dimensions {}x{}", height, width));
  }
  if (quality < 1 || quality > 100) return std::unexpected(fmt::format("invalid JPEG quality {}", quality));
  // The byte count must be exactly height * width * 3, so a 2x3 image needs 18 bytes.
  if (rgb.size() != std::size_t{height} * width * 3) {
    return std::unexpected(fmt::format("expected {} RGB bytes, got {}", std::size_t{height} * width * 3, rgb.size()));
  }
  return imaging::encode_jpeg_rgb(rgb, width, height, quality, imaging::JpegChroma::Subsampled420);
}

std::expected<Tensor, std::string> decode_jpeg_rgb(std::span<const std::uint8_t> bytes) {
  // Unlike decode_image_bytes, this passes true to decode_jpeg for the RGB output.
  return to_tensor(imaging::decode_jpeg(bytes, true, kMaxImageBytes));
}

}  // namespace tovrel::adapters
