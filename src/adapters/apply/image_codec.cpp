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

struct JpegDecoded {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
};

// `pixels` is sized here only after the header passed the size limit.
bool decode_jpeg_raw(JpegError& error, const std::uint8_t* data, std::size_t size, bool force_rgb,
                     std::vector<std::uint8_t>& pixels, JpegDecoded& decoded, bool& too_large) {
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
  JpegDecoded decoded;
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

std::expected<Tensor, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  // Keep the channel layout; 16-bit samples and palettes come out as 8-bit by libpng's
  // own conversion.
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = (colour ? PNG_FORMAT_FLAG_COLOR : 0) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0);
  const std::uint32_t channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
  const std::uint64_t total = std::uint64_t{image.width} * image.height * channels;
  if (total > kMaxImageBytes) {
    png_image_free(&image);
    return std::unexpected(fmt::format("image exceeds the {} byte decode limit", kMaxImageBytes));
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(total));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  auto tensor = Tensor::from_bytes(std::move(pixels), {image.height, image.width, channels}, DType::Uint8);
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
