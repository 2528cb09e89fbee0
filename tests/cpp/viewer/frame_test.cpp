// Frame conversion from HWC buffers and the real PNG and JPEG encoders, read back with
// libpng and libjpeg themselves.
#include <gtest/gtest.h>

#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "viewer/viewer.hpp"

namespace tovrel::viewer {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<RgbFrame> convert(const Bytes& bytes, std::uint32_t w, std::uint32_t h, std::uint32_t c) {
  return rgb_frame_from_hwc(bytes, w, h, c);
}

// Each case lists the expected RGB bytes row by row. The grey case turns the one-channel pixels 10
// and 200 into 10,10,10 and 200,200,200. The 2x1x3 case copies only the first 2*1*3 = 6 bytes, so
// the trailing 99 and 98 never appear. A zero width or a zero height gives a frame with no pixels
// rather than a refusal.
TEST(RgbFrameFromHwc, ConvertsEveryAcceptedLayout) {
  struct Case {
    Bytes input;
    std::uint32_t width, height, channels;
    Bytes expected;
  };
  const Case cases[] = {
      {{10, 200}, 2, 1, 1, {10, 10, 10, 200, 200, 200}},  // grey
      {{1, 2, 3, 4}, 1, 1, 4, {1, 2, 3}},                 // alpha dropped, not composited
      {{9, 8, 7, 6, 5}, 1, 1, 5, {9, 8, 7}},              // extra channels dropped
      {{1, 2, 3, 4, 5, 6, 99, 98}, 2, 1, 3, {1, 2, 3, 4, 5, 6}},  // trailing bytes ignored
      {{}, 0, 5, 3, {}},                                  // empty image
      {{}, 7, 0, 1, {}},
  };
  for (const Case& c : cases) {
    const auto frame = convert(c.input, c.width, c.height, c.channels);
    // ASSERT returns from the whole test on the first refused case, so frame is never dereferenced
    // when it is empty. The streamed width, height and channel count name the case that failed.
    ASSERT_TRUE(frame) << c.width << "x" << c.height << "x" << c.channels;
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    EXPECT_EQ(frame->pixels, c.expected);
  }
}

// A 2x2x3 frame needs 12 bytes, so 11 bytes is refused. Two channels and zero channels are refused
// as layouts even though 8 bytes would cover 2*2*2. The maximal dimensions must also give nullopt,
// not a wrapped byte count that happens to fit the buffer.
TEST(RgbFrameFromHwc, RefusesShortBuffersBadChannelsAndOverflow) {
  EXPECT_FALSE(convert(Bytes(11), 2, 2, 3));  // one byte short
  EXPECT_FALSE(convert(Bytes(8), 2, 2, 2));
  EXPECT_FALSE(convert(Bytes(8), 2, 2, 0));
  EXPECT_FALSE(convert(Bytes(8), 0xffffffffu, 0xffffffffu, 0xffffffffu));  // byte count overflows
  EXPECT_FALSE(convert(Bytes(8), 0xffffffffu, 0xffffffffu, 3));            // far too short
}

// Uses libpng's simplified API. Setting format to PNG_FORMAT_RGB after the header is read makes
// libpng convert whatever the file holds into 8-bit RGB. PNG_IMAGE_SIZE sizes the buffer for that
// format, and a row stride of 0 means packed rows. On failure it returns an empty vector and
// leaves width and height as the caller set them.
Bytes decode_png(const Bytes& png_bytes, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size())) return {};
  image.format = PNG_FORMAT_RGB;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

// The decoder has no setjmp handler, so libjpeg's standard error manager ends the process on a
// fatal error instead of returning. out_color_space must be set between jpeg_read_header and
// jpeg_start_decompress, because the output size and colour conversion are fixed when
// decompression starts.
Bytes decode_jpeg(const Bytes& jpeg, std::uint32_t& width, std::uint32_t& height) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  width = info.output_width;
  height = info.output_height;
  Bytes pixels(std::size_t{width} * height * 3);
  while (info.output_scanline < info.output_height) {
    // Each scanline lands at scanline * width * 3, with the offset computed in size_t.
    JSAMPROW row = pixels.data() + std::size_t{info.output_scanline} * width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

// Byte i gets i*7 + i/5, truncated to 8 bits; for example i = 0, 1, 2 and 5 give 0, 7, 14 and 36.
// The content is therefore far from flat, so a lossless round trip and differences between JPEG
// qualities are both visible.
RgbFrame gradient(std::uint32_t width, std::uint32_t height) {
  RgbFrame frame{width, height, Bytes(std::size_t{width} * height * 3)};
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  return frame;
}

TEST(EncodeFrameImage, PngDecodesToExactlyTheFramesPixels) {
  const RgbFrame frame = gradient(37, 11);
  const auto png = encode_frame_image(frame, true, 0);
  ASSERT_TRUE(png);
  std::uint32_t width = 0, height = 0;
  EXPECT_EQ(decode_png(*png, width, height), frame.pixels);
  EXPECT_EQ(width, 37u);
  EXPECT_EQ(height, 11u);
  // RGB, 8 bits, not interlaced: IHDR bytes 24..28.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], PNG_COLOR_TYPE_RGB);
  EXPECT_EQ((*png)[28], 0);
}

// A flat colour must come back within 4 levels in each channel after JPEG. Qualities 0 and 1
// encode identically, as do 255 and 100, so quality is clamped to 1..100. The 10 versus 100 pair
// shows that quality does change the output on busy content.
TEST(EncodeFrameImage, JpegKeepsSizeAndColourAndClampsQuality) {
  RgbFrame flat{16, 8, Bytes(16 * 8 * 3)};
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 40;
    flat.pixels[i + 2] = 90;
  }
  const auto jpeg = encode_frame_image(flat, false, 90);
  ASSERT_TRUE(jpeg);
  std::uint32_t width = 0, height = 0;
  const Bytes pixels = decode_jpeg(*jpeg, width, height);
  EXPECT_EQ(width, 16u);
  EXPECT_EQ(height, 8u);
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    EXPECT_NEAR(pixels[i], 200, 4);
    EXPECT_NEAR(pixels[i + 1], 40, 4);
    EXPECT_NEAR(pixels[i + 2], 90, 4);
  }
  const RgbFrame busy = gradient(32, 32);
  EXPECT_EQ(encode_frame_image(busy, false, 0), encode_frame_image(busy, false, 1));
  EXPECT_EQ(encode_frame_image(busy, false, 255), encode_frame_image(busy, false, 100));
  EXPECT_NE(encode_frame_image(busy, false, 10), encode_frame_image(busy, false, 100));
}

TEST(EncodeFrameImage, EmptyImagesGiveNothing) {
  // A width of 0 with a nonzero height is still refused by both the PNG (true) and JPEG (false)
  // encoders.
  const RgbFrame empty{0, 4, {}};
  EXPECT_FALSE(encode_frame_image(empty, true, 75));
  EXPECT_FALSE(encode_frame_image(empty, false, 75));
}

// A flat value of 123 stays exactly 123 both when reducing 40x30 to 7x5 and when enlarging to
// 90x61, so the filter weights add up to one with no rounding drift.
TEST(ResampleTriangle, KeepsFlatColourAndAveragesWhenReducing) {
  RgbFrame flat{40, 30, Bytes(40 * 30 * 3, 123)};
  const RgbFrame smaller = resample_triangle(flat, 7, 5);
  EXPECT_EQ(smaller.width, 7u);
  EXPECT_EQ(smaller.height, 5u);
  EXPECT_EQ(smaller.pixels, Bytes(7 * 5 * 3, 123));
  const RgbFrame larger = resample_triangle(flat, 90, 61);
  EXPECT_EQ(larger.pixels, Bytes(90 * 61 * 3, 123));
  // Alternating black and white columns reduced by 4 average to mid grey, not to one of them.
  RgbFrame stripes{8, 1, Bytes(8 * 3)};
  // Columns 0, 2, 4 and 6 become white in all three channels; odd columns keep the zeros from
  // Bytes(8 * 3). Reducing to 2 means each output pixel covers two white and two black columns,
  // with a mean of 127.5. The tolerance of 40 accepts any result from 88 to 168.
  for (std::uint32_t x = 0; x < 8; x += 2) stripes.pixels[x * 3] = stripes.pixels[x * 3 + 1] = stripes.pixels[x * 3 + 2] = 255;
  const RgbFrame reduced = resample_triangle(stripes, 2, 1);
  for (std::uint8_t value : reduced.pixels) EXPECT_NEAR(value, 128, 40);
}

}  // namespace
}  // namespace tovrel::viewer
