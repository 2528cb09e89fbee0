/*
 * Wraps libpng and libjpeg behind decode and encode functions that work entirely in memory.
 * Readers pull bytes from the caller's span, the PNG writer appends to a vector, and the JPEG
 * writer fills a buffer that libjpeg allocates. Each public function builds a per-call state
 * (PngState or JpegError) and hands it to a worker in the anonymous namespace, which owns the
 * library objects. A false return from the worker becomes a DecodeFailure or an error text read
 * back from that state. Library errors leave a worker by longjmp through png_fail or jpeg_fail,
 * which copy the message into the state first. Decoders read only the header, then compare the
 * decoded size with max_bytes before resizing the pixel vector.
 */
#include "imaging/image_codec.hpp"

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "base/checked.hpp"

namespace tovrel::imaging {
namespace {

// The limit declared in the header must equal the one the linked libjpeg was built with, so a
// mismatch fails the build instead of letting callers check against the wrong bound.
static_assert(kJpegMaxDimension == JPEG_MAX_DIMENSION);

// Both libraries leave a failing call by longjmp. Every function below that calls setjmp
// holds only trivially destructible locals, and the buffers they fill belong to their
// callers, so no destructor is ever skipped.

// ---- PNG ----------------------------------------------------------------------------------

struct PngState {
  // Reader cursor: png_read_bytes copies from input at offset and advances offset. Both are unused
  // when writing.
  std::span<const std::uint8_t> input;   // reading
  std::size_t offset = 0;
  // Writer target, set only by encode_png_rgb; png_append_bytes appends every chunk to it.
  std::vector<std::uint8_t>* output = nullptr;  // writing
  char message[256] = {};  // plain storage: libpng leaves by longjmp
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // Comparing with the remaining count instead of offset + length cannot overflow. offset only
  // grows by lengths that passed this test, so it never exceeds input.size() and the subtraction
  // never wraps. Short input raises a libpng error, which ends in png_fail's longjmp.
  if (length > state->input.size() - state->offset) png_error(png, "truncated PNG data");
  std::memcpy(out, state->input.data() + state->offset, length);
  state->offset += length;
}

void png_append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  // The vector grows as libpng produces output, so the encoder needs no size estimate.
  state->output->insert(state->output->end(), data, data + length);
}

// Output goes straight into memory, so there is nothing to flush.
void png_no_flush(png_structp) {}

// libpng's default handlers print to stderr; its texts are kept for the caller instead.
void png_fail(png_structp png, png_const_charp message) {
  // The error pointer is the PngState given to png_create_*_struct; this is the only way the text
  // reaches decode_png and encode_png_rgb.
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  // Using "%s" with snprintf keeps any text intact as data and truncates it to the 255 characters
  // that fit with the terminator.
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  // Jumps back to the setjmp in png_read_rows or png_write_rows; control never returns here.
  png_longjmp(png, 1);
}

// Warnings are dropped.
void png_quiet(png_structp, png_const_charp) {}

// The number of channels the reader will produce, after setting up its transformations.
unsigned png_set_up_channels(png_structp png, png_infop info, PngChannels layout) {
  // Stored keeps the file's channel layout and only normalises depth, palettes and keys, so the
  // count is asked of libpng after the update.
  if (layout == PngChannels::Stored) {
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_channels(png, info);
  }
  // Otherwise the count is predicted from the header before transformations run. For example,
  // 8-bit RGB without tRNS gives 3, while 16-bit RGB falls to the last branch and gives 4 after
  // scaling and an opaque filler.
  const png_byte color_type = png_get_color_type(png, info);
  const png_byte bit_depth = png_get_bit_depth(png, info);
  const bool has_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  unsigned channels = 4;
  // Grey at 8 bits or fewer: 1-, 2- and 4-bit samples are widened to one byte each.
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth <= 8 && !has_key) {
    channels = 1;
    png_set_expand_gray_1_2_4_to_8(png);
  } else if ((color_type == PNG_COLOR_TYPE_RGB && bit_depth == 8 && !has_key) ||
             (color_type == PNG_COLOR_TYPE_PALETTE && !has_key)) {
    // A palette without a key becomes RGB triples at any palette bit depth.
    channels = 3;
    png_set_palette_to_rgb(png);
  } else if (color_type == PNG_COLOR_TYPE_RGB_ALPHA && bit_depth == 8) {
    channels = 4;
  } else {
    // Grey+alpha, 16-bit samples, keyed images and the rest all end as 8-bit RGBA. Expanding turns
    // a tRNS key into alpha, and the filler gives an opaque alpha to layouts that lack one.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  // Interlaced images are delivered as whole rows. png_read_update_info must follow the set_*
  // calls so that the row size reflects the transformations.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The caller checks this predicted count against libpng's own row size.
  return channels;
}

bool png_read_rows(PngState& state, PngChannels layout, std::uint64_t max_bytes, std::vector<std::uint8_t>& pixels,
                   DecodedImage& decoded, bool& too_large) {
  // The same PngState serves as the error pointer here and as the I/O pointer below. A creation
  // failure comes before setjmp, so its text is written directly.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    if (png != nullptr) png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(state.message, sizeof(state.message), "failed to create the PNG decoder");
    return false;
  }
  png_bytep* rows = nullptr;
  // Every libpng error from here through png_read_end lands in this branch, which releases the row
  // array and both structures.
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, png_read_bytes);
  // Reads the signature and header chunks through png_read_bytes; malformed or short input jumps
  // to the branch above.
  png_read_info(png, info);
  const unsigned channels = png_set_up_channels(png, info, layout);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // Guards the prediction made by png_set_up_channels. Rows must be exactly width × channels
  // bytes, or the decoded rows would not line up with the pixel buffer.
  if (row_bytes != std::size_t{width} * channels) png_error(png, "unexpected decoded row layout");
  // Example: 262144-byte rows × 65536 rows is 2^34 bytes, refused before any allocation unless
  // max_bytes allows it. An empty result from checked_mul counts as too large.
  const auto total = checked_mul<std::uint64_t>(row_bytes, height);
  if (!total || *total > max_bytes) {
    // Too large is reported without text, so message is not filled on this path.
    too_large = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  pixels.resize(static_cast<std::size_t>(*total));
  // One pointer per row into the pixel vector, with at least one slot so a zero height never asks
  // for zero bytes.
  rows = static_cast<png_bytep*>(png_malloc(png, sizeof(png_bytep) * (height == 0 ? 1 : height)));
  for (png_uint_32 row = 0; row < height; ++row) rows[row] = pixels.data() + std::size_t{row} * row_bytes;
  // Reads every interlace pass through the row pointers, so rows land directly in pixels.
  png_read_image(png, rows);
  // Reads the chunks after the image data; a truncated tail therefore also fails the decode.
  png_read_end(png, nullptr);
  png_free(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  // decoded is filled only once the whole image has been read.
  decoded.width = width;
  decoded.height = height;
  decoded.channels = channels;
  return true;
}

bool png_write_rows(PngState& state, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                    PngEncodeSettings settings) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    if (png != nullptr) png_destroy_write_struct(&png, nullptr);
    std::snprintf(state.message, sizeof(state.message), "failed to create the PNG encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &state, png_append_bytes, png_no_flush);
  // -1 leaves zlib's default level.
  if (settings.compression_level >= 0) png_set_compression_level(png, settings.compression_level);
  // Without this, libpng chooses the filters.
  if (settings.adaptive_filters) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  // Always 8-bit RGB without interlace. Invalid dimensions raise a libpng error, which arrives
  // through png_fail.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows lie width × 3 bytes apart; for example, 1920 pixels wide gives 5760 bytes per row.
  const std::size_t stride = std::size_t{width} * 3;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb + stride * y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- JPEG ---------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member, because jpeg_fail casts the err pointer back to JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  // Returns to the setjmp in jpeg_write_rows or jpeg_read_rows; libjpeg requires that error_exit
  // never return.
  std::longjmp(error->jump, 1);
}

// Warnings and traces are not printed.
void jpeg_quiet(j_common_ptr, int) {}

// Installs the standard manager with these two hooks. It must run before jpeg_create_*, which
// needs err already set.
void jpeg_use(JpegError& error, jpeg_error_mgr*& slot) {
  slot = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
}

bool jpeg_write_rows(JpegError& error, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
                     JpegChroma chroma, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct info;
  jpeg_use(error, info.err);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  // libjpeg allocates and enlarges *out itself; encode_jpeg_rgb frees it on success and on
  // failure.
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // set_defaults depends on in_color_space, so it comes after it, and quality must follow
  // set_defaults or it would be reset. TRUE limits quantisation values to the baseline range.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Luma at 2×2 against chroma at 1×1 halves chroma resolution in both directions.
  if (chroma == JpegChroma::Subsampled420) {
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  // next_scanline advances by the rows each call accepts, so the loop ends after the last row.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

bool jpeg_read_rows(JpegError& error, std::span<const std::uint8_t> bytes, bool force_rgb, std::uint64_t max_bytes,
                    std::vector<std::uint8_t>& pixels, DecodedImage& decoded, bool& too_large) {
  jpeg_decompress_struct info;
  jpeg_use(error, info.err);
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // Input is read in place from the caller's span for the whole decode.
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // TRUE demands an image, so a tables-only stream or a bad header fails through jpeg_fail.
  jpeg_read_header(&info, TRUE);
  // Grey stays one channel unless RGB is forced; every other colour space is asked for RGB output.
  if (force_rgb || info.jpeg_color_space != JCS_GRAYSCALE) info.out_color_space = JCS_RGB;
  // Computes output sizes without decoding, so the limit check can come before the allocation.
  jpeg_calc_output_dimensions(&info);
  // Each dimension is at most 65500 and the component count is small, so this product cannot
  // overflow 64 bits.
  const std::uint64_t total = std::uint64_t{info.output_width} * info.output_height *
                              static_cast<std::uint64_t>(info.output_components);
  if (total > max_bytes) {
    too_large = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  decoded.width = info.output_width;
  decoded.height = info.output_height;
  decoded.channels = static_cast<std::uint32_t>(info.output_components);
  pixels.resize(static_cast<std::size_t>(total));
  // Decoding starts only after the buffer has passed the limit and been allocated.
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

// Input shorter than the 8-byte signature is never reported as PNG.
bool has_png_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

std::expected<DecodedImage, DecodeFailure> decode_png(std::span<const std::uint8_t> bytes, PngChannels channels,
                                                      std::uint64_t max_bytes) {
  PngState state;
  state.input = bytes;
  DecodedImage decoded;
  std::vector<std::uint8_t> pixels;
  bool too_large = false;
  if (!png_read_rows(state, channels, max_bytes, pixels, decoded, too_large)) {
    // Too large carries no text. Every other failure carries libpng's message or the
    // creation-failure text.
    return std::unexpected(DecodeFailure{too_large, too_large ? std::string() : std::string(state.message)});
  }
  decoded.pixels = std::move(pixels);
  return decoded;
}

std::expected<DecodedImage, DecodeFailure> decode_jpeg(std::span<const std::uint8_t> bytes, bool force_rgb,
                                                       std::uint64_t max_bytes) {
  JpegError error;
  DecodedImage decoded;
  std::vector<std::uint8_t> pixels;
  bool too_large = false;
  if (!jpeg_read_rows(error, bytes, force_rgb, max_bytes, pixels, decoded, too_large)) {
    return std::unexpected(DecodeFailure{too_large, too_large ? std::string() : std::string(error.message)});
  }
  decoded.pixels = std::move(pixels);
  return decoded;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb(std::span<const std::uint8_t> rgb,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     PngEncodeSettings settings) {
  // width × height fits in 64 bits; checked_mul guards only the multiplication by 3.
  const auto need = checked_mul<std::uint64_t>(std::uint64_t{width} * height, 3);
  // Zero sizes and dimensions above libpng's user limits are refused before an encoder is created.
  if (width == 0 || height == 0 || width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX || !need ||
      rgb.size() < *need) {
    return std::unexpected(std::string("invalid PNG image size"));
  }
  std::vector<std::uint8_t> out;
  PngState state;
  state.output = &out;
  if (!png_write_rows(state, rgb.data(), width, height, settings)) return std::unexpected(std::string(state.message));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_rgb(std::span<const std::uint8_t> rgb,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      int quality, JpegChroma chroma) {
  // No dimension check here; libjpeg itself refuses zero or oversized images, and that refusal
  // arrives through jpeg_fail.
  const auto need = checked_mul<std::uint64_t>(std::uint64_t{width} * height, 3);
  if (!need || rgb.size() < *need) return std::unexpected(std::string("invalid JPEG image size"));
  JpegError error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_write_rows(error, rgb.data(), width, height, quality, chroma, &buffer, &size);
  std::vector<std::uint8_t> out;
  if (ok) out.assign(buffer, buffer + size);
  // Freed on every path, since libjpeg may have allocated the buffer before failing.
  std::free(buffer);
  if (!ok) return std::unexpected(std::string(error.message));
  return out;
}

}  // namespace tovrel::imaging
