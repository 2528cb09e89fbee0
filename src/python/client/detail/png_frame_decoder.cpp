/*
 * Rejects input without the PNG signature, then decodes through the imaging codec with grey, RGB
 * or RGBA output under the size cap, turning its failures into the text the clients raise.
 */
#include "python/client/detail/png_frame_decoder.hpp"

#include <fmt/format.h>

#include "imaging/image_codec.hpp"

namespace tovrel::python {

std::expected<DecodedFrame, std::string> decode_png_frame(std::span<const std::uint8_t> bytes) {
  if (!imaging::has_png_signature(bytes)) return std::unexpected(std::string("not a PNG file"));
  auto decoded = imaging::decode_png(bytes, imaging::PngChannels::GreyRgbOrRgba, max_decoded_frame_bytes);
  if (!decoded) {
    if (decoded.error().too_large) {
      // The cap is shown in MiB: shifting 512 << 20 right by 20 gives 512.
      return std::unexpected(fmt::format("decoded PNG image exceeds the {} MiB limit", max_decoded_frame_bytes >> 20));
    }
    return std::unexpected(std::move(decoded.error().message));
  }
  return DecodedFrame{decoded->width, decoded->height, decoded->channels, std::move(decoded->pixels)};
}

}  // namespace tovrel::python
