/*
 * Decodes an in-memory PNG with libpng into the DecodedFrame layout. The public function checks
 * the eight-byte signature; decode_rows then reads from the span through a callback, chooses
 * output transformations from colour type, bit depth and transparency, enforces the size cap and
 * reads every row into the caller's buffer. libpng errors are copied into ReadState's message and
 * jump back to decode_rows' setjmp.
 */
#include "python/client/png_frame_decoder.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "base/checked.hpp"

namespace tovrel::python {
namespace {

struct ReadState {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = {};  // plain storage: libpng leaves this frame by longjmp
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  // The subtraction avoids overflow because offset never passes the size, and a short read becomes
  // a libpng error instead of a read past the span.
  if (length > state->bytes.size() - state->offset) png_error(png, "truncated PNG data");
  std::memcpy(out, state->bytes.data() + state->offset, length);
  state->offset += length;
}

void record_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  // The message is truncated to 255 characters, and the jump then resumes at the setjmp in
  // decode_rows.
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// Everything that may longjmp lives in this function, whose locals are all trivially
// destructible; `pixels` belongs to the caller, so no destructor is ever skipped.
bool decode_rows(ReadState& state, std::vector<std::uint8_t>& pixels, DecodedFrame& frame, bool& too_large) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, record_error, ignore_warning);
  if (png == nullptr) {
    std::snprintf(state.message, sizeof(state.message), "failed to create the PNG decoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(state.message, sizeof(state.message), "failed to create the PNG decoder");
    return false;
  }
  png_bytep* rows = nullptr;
  // A libpng error lands here: the decoder objects are destroyed and false is returned, with the
  // message already stored in `state`.
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, read_bytes);
  png_read_info(png, info);

  const png_byte color_type = png_get_color_type(png, info);
  const png_byte bit_depth = png_get_bit_depth(png, info);
  const bool has_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  unsigned channels = 4;
  // For example, 8-bit RGB without tRNS keeps 3 channels, the same RGB with tRNS falls to the last
  // branch and becomes RGBA, and so does 16-bit grey.
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth <= 8 && !has_key) {
    channels = 1;
    png_set_expand_gray_1_2_4_to_8(png);
  } else if ((color_type == PNG_COLOR_TYPE_RGB && bit_depth == 8 && !has_key) ||
             (color_type == PNG_COLOR_TYPE_PALETTE && !has_key)) {
    channels = 3;
    png_set_palette_to_rgb(png);
  } else if (color_type == PNG_COLOR_TYPE_RGB_ALPHA && bit_depth == 8) {
    channels = 4;
  } else {
    // Any other layout: expanded, scaled to 8 bits and given an opaque alpha where it has none.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Lets png_read_image return interlaced images fully deinterlaced in a single call.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // Confirms that the chosen transformations give exactly `channels` bytes per pixel.
  if (row_bytes != static_cast<std::size_t>(width) * channels) png_error(png, "unexpected decoded row layout");
  // The product is overflow-checked. A 16384x16384 RGBA image is 1 GiB, so it is refused before
  // `pixels` is resized.
  auto total = checked_mul<std::uint64_t>(row_bytes, height);
  if (!total || *total > max_decoded_frame_bytes) {
    too_large = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  pixels.resize(static_cast<std::size_t>(*total));
  rows = static_cast<png_bytep*>(png_malloc(png, sizeof(png_bytep) * (height == 0 ? 1 : height)));
  for (png_uint_32 row = 0; row < height; ++row) rows[row] = pixels.data() + static_cast<std::size_t>(row) * row_bytes;
  png_read_image(png, rows);
  // Reads the chunks after the image data; an error there also fails the decode.
  png_read_end(png, nullptr);
  png_free(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  frame.width = width;
  frame.height = height;
  frame.channels = channels;
  return true;
}

}  // namespace

std::expected<DecodedFrame, std::string> decode_png_frame(std::span<const std::uint8_t> bytes) {
  // Short or foreign input gets "not a PNG file" before libpng ever sees it.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected(std::string("not a PNG file"));
  ReadState state;
  state.bytes = bytes;
  DecodedFrame frame;
  std::vector<std::uint8_t> pixels;
  bool too_large = false;
  if (!decode_rows(state, pixels, frame, too_large)) {
    if (too_large) {
      return std::unexpected(fmt::format("decoded PNG image exceeds the {} MiB limit", max_decoded_frame_bytes >> 20));
    }
    return std::unexpected(std::string(state.message));
  }
  // The pixels move into the frame only on success, so a failed decode never returns a partial
  // image.
  frame.pixels = std::move(pixels);
  return frame;
}

}  // namespace tovrel::python
