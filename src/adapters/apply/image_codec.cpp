#include "adapters/apply/image_codec.hpp"

// jpeglib.h needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "adapters/apply/value_casts.hpp"

namespace tovrel::adapters {
namespace {

// libjpeg leaves a failing call by longjmp: the frames it crosses hold only trivially
// destructible locals, and every buffer they fill belongs to the caller.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

bool encode_jpeg_raw(JpegError& error, const std::uint8_t* rgb, std::uint32_t height, std::uint32_t width,
                     int quality, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // 4:2:0 whatever the quality: luma sampled 2x2 against both chroma planes.
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
  info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Size and channel count of a decoded image.
struct DecodedSize {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
};

// `pixels` is sized here only after the header passed the size limit.
bool decode_jpeg_raw(JpegError& error, const std::uint8_t* data, std::size_t size, bool force_rgb,
                     std::vector<std::uint8_t>& pixels, DecodedSize& decoded, bool& too_large) {
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (force_rgb || info.jpeg_color_space != JCS_GRAYSCALE) info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const std::uint64_t total = std::uint64_t{info.output_width} * info.output_height *
                              static_cast<std::uint64_t>(info.output_components);
  if (total > kMaxImageBytes) {
    too_large = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  decoded = {info.output_height, info.output_width, static_cast<std::uint32_t>(info.output_components)};
  pixels.resize(static_cast<std::size_t>(total));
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

std::expected<Tensor, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, bool force_rgb) {
  JpegError error;
  std::vector<std::uint8_t> pixels;
  DecodedSize decoded;
  bool too_large = false;
  if (!decode_jpeg_raw(error, bytes.data(), bytes.size(), force_rgb, pixels, decoded, too_large)) {
    if (too_large) return std::unexpected(fmt::format("image exceeds the {} byte decode limit", kMaxImageBytes));
    return std::unexpected(std::string(error.message));
  }
  auto tensor = Tensor::from_bytes(std::move(pixels),
                                   {decoded.height, decoded.width, decoded.channels}, DType::Uint8);
  if (!tensor) return std::unexpected(tensor.error().to_string());
  return std::move(*tensor);
}

struct PngRead {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = {};  // plain storage: libpng leaves by longjmp
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  if (length > state->bytes.size() - state->offset) png_error(png, "truncated PNG data");
  std::memcpy(out, state->bytes.data() + state->offset, length);
  state->offset += length;
}

void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Palettes, low bit depths and transparency keys are expanded and 16-bit samples scaled to
// 8 bits (value / 257, rounded), keeping the channel layout: grey 1, grey+alpha 2, RGB 3,
// RGBA 4. Everything that may longjmp lives here; `pixels` belongs to the caller.
bool decode_png_rows(PngRead& state, std::vector<std::uint8_t>& pixels, DecodedSize& decoded, bool& too_large) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    if (png != nullptr) png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(state.message, sizeof(state.message), "failed to create the PNG decoder");
    return false;
  }
  png_bytep* rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    png_free(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, png_read_bytes);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const std::uint32_t channels = png_get_channels(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != std::size_t{width} * channels) png_error(png, "unexpected decoded row layout");
  const std::uint64_t total = std::uint64_t{row_bytes} * height;
  if (total > kMaxImageBytes) {
    too_large = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  pixels.resize(static_cast<std::size_t>(total));
  rows = static_cast<png_bytep*>(png_malloc(png, sizeof(png_bytep) * (height == 0 ? 1 : height)));
  for (png_uint_32 row = 0; row < height; ++row) rows[row] = pixels.data() + std::size_t{row} * row_bytes;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_free(png, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  decoded = {height, width, channels};
  return true;
}

std::expected<Tensor, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  PngRead state;
  state.bytes = bytes;
  std::vector<std::uint8_t> pixels;
  DecodedSize decoded;
  bool too_large = false;
  if (!decode_png_rows(state, pixels, decoded, too_large)) {
    if (too_large) return std::unexpected(fmt::format("image exceeds the {} byte decode limit", kMaxImageBytes));
    return std::unexpected(std::string(state.message));
  }
  auto tensor = Tensor::from_bytes(std::move(pixels), {decoded.height, decoded.width, decoded.channels}, DType::Uint8);
  if (!tensor) return std::unexpected(tensor.error().to_string());
  return std::move(*tensor);
}

}  // namespace

std::expected<Tensor, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= sizeof(kPng) && std::memcmp(bytes.data(), kPng, sizeof(kPng)) == 0) {
    return decode_png(bytes);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return decode_jpeg(bytes, false);
  }
  return std::unexpected(std::string("the format could not be determined (expected PNG or JPEG)"));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_with_quality(
    std::span<const std::uint8_t> rgb, std::uint32_t height, std::uint32_t width, int quality) {
  if (height == 0 || width == 0 || height > 65535 || width > 65535) {
    return std::unexpected(fmt::format("invalid JPEG dimensions {}x{}", height, width));
  }
  if (quality < 1 || quality > 100) return std::unexpected(fmt::format("invalid JPEG quality {}", quality));
  if (rgb.size() != std::size_t{height} * width * 3) {
    return std::unexpected(fmt::format("expected {} RGB bytes, got {}", std::size_t{height} * width * 3, rgb.size()));
  }
  JpegError error;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const bool ok = encode_jpeg_raw(error, rgb.data(), height, width, quality, &out, &out_size);
  std::vector<std::uint8_t> result;
  if (ok) result.assign(out, out + out_size);
  std::free(out);
  if (!ok) return std::unexpected(std::string(error.message));
  return result;
}

std::expected<Tensor, std::string> decode_jpeg_rgb(std::span<const std::uint8_t> bytes) {
  return decode_jpeg(bytes, true);
}

}  // namespace tovrel::adapters
