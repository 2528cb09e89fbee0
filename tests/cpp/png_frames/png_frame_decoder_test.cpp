// The render-frame decoder of the Python clients over PNG files written by libpng itself in
// every layout a server might send: the kept layouts (grey, RGB, RGBA at 8 bits) and those
// converted to 8-bit RGBA, plus refusals of damaged files and of images too large to decode.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "python/client/detail/png_frame_decoder.hpp"

namespace tovrel::python {
namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void flush(png_structp) {}

struct Image {
  int color_type;
  int bit_depth;
  int channels;  // samples per pixel as written
  std::vector<png_color> palette;
  std::vector<png_byte> transparency;  // palette alpha entries
};

// A width x height image whose samples count up from 0 (16-bit samples as value * 257).
std::vector<std::uint8_t> write_png(const Image& image, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng refused to write the test image";
    return {};
  }
  png_set_write_fn(png, &out, append, flush);
  png_set_IHDR(png, info, width, height, image.bit_depth, image.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  }
  if (!image.transparency.empty()) {
    png_set_tRNS(png, info, image.transparency.data(), static_cast<int>(image.transparency.size()), nullptr);
  }
  png_write_info(png, info);
  const std::size_t sample_bytes = image.bit_depth == 16 ? 2 : 1;
  std::vector<png_byte> row(width * image.channels * sample_bytes);
  std::uint32_t sample = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < width * static_cast<std::size_t>(image.channels); ++i, ++sample) {
      const std::uint8_t value = static_cast<std::uint8_t>(image.palette.empty() ? sample : sample % image.palette.size());
      if (sample_bytes == 2) {
        row[2 * i] = value;  // big-endian value * 257
        row[2 * i + 1] = value;
      } else {
        row[i] = value;
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(PngFrameDecoder, KeepsGreyRgbAndRgbaAtEightBits) {
  struct Case {
    int color_type;
    int channels;
  };
  for (const Case c : {Case{PNG_COLOR_TYPE_GRAY, 1}, Case{PNG_COLOR_TYPE_RGB, 3}, Case{PNG_COLOR_TYPE_RGB_ALPHA, 4}}) {
    const auto bytes = write_png(Image{c.color_type, 8, c.channels, {}, {}}, 5, 3);
    auto frame = decode_png_frame(bytes);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 5u);
    EXPECT_EQ(frame->height, 3u);
    EXPECT_EQ(frame->channels, static_cast<std::uint32_t>(c.channels));
    ASSERT_EQ(frame->pixels.size(), 15u * c.channels);
    for (std::size_t i = 0; i < frame->pixels.size(); ++i) EXPECT_EQ(frame->pixels[i], static_cast<std::uint8_t>(i));
  }
}

TEST(PngFrameDecoder, OtherLayoutsBecomeEightBitRgba) {
  // Grey with alpha: (g, a) -> (g, g, g, a).
  auto grey_alpha = decode_png_frame(write_png(Image{PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, {}, {}}, 2, 1));
  ASSERT_TRUE(grey_alpha) << grey_alpha.error();
  EXPECT_EQ(grey_alpha->channels, 4u);
  EXPECT_EQ(grey_alpha->pixels, (std::vector<std::uint8_t>{0, 0, 0, 1, 2, 2, 2, 3}));

  // 16-bit RGB: value * 257 scales back to value, with an opaque alpha added.
  auto deep = decode_png_frame(write_png(Image{PNG_COLOR_TYPE_RGB, 16, 3, {}, {}}, 2, 1));
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->channels, 4u);
  EXPECT_EQ(deep->pixels, (std::vector<std::uint8_t>{0, 1, 2, 255, 3, 4, 5, 255}));

  // 16-bit grey.
  auto deep_grey = decode_png_frame(write_png(Image{PNG_COLOR_TYPE_GRAY, 16, 1, {}, {}}, 2, 1));
  ASSERT_TRUE(deep_grey) << deep_grey.error();
  EXPECT_EQ(deep_grey->pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 1, 1, 1, 255}));

  // A palette with transparency: RGBA from the palette and its alpha entries.
  std::vector<png_color> palette{{10, 20, 30}, {40, 50, 60}};
  auto keyed = decode_png_frame(write_png(Image{PNG_COLOR_TYPE_PALETTE, 8, 1, palette, {128}}, 2, 1));
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(keyed->channels, 4u);
  EXPECT_EQ(keyed->pixels, (std::vector<std::uint8_t>{10, 20, 30, 128, 40, 50, 60, 255}));
}

TEST(PngFrameDecoder, PaletteWithoutTransparencyIsRgb) {
  std::vector<png_color> palette{{1, 2, 3}, {4, 5, 6}};
  auto frame = decode_png_frame(write_png(Image{PNG_COLOR_TYPE_PALETTE, 8, 1, palette, {}}, 3, 1));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->channels, 3u);
  EXPECT_EQ(frame->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 1, 2, 3}));
}

TEST(PngFrameDecoder, RefusesDamagedFiles) {
  EXPECT_EQ(decode_png_frame({}).error(), "not a PNG file");
  const std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_EQ(decode_png_frame(text).error(), "not a PNG file");
  auto bytes = write_png(Image{PNG_COLOR_TYPE_RGB, 8, 3, {}, {}}, 8, 8);
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(decode_png_frame(bytes));
}

// A PNG that is only a signature, a header claiming width x height RGBA pixels and no data.
std::vector<std::uint8_t> header_only(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto put32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(13);
  const std::size_t chunk = out.size();
  for (char c : {'I', 'H', 'D', 'R'}) out.push_back(static_cast<std::uint8_t>(c));
  put32(width);
  put32(height);
  for (std::uint8_t b : {8, 6, 0, 0, 0}) out.push_back(b);
  put32(static_cast<std::uint32_t>(crc32(0, out.data() + chunk, static_cast<uInt>(out.size() - chunk))));
  // An empty IDAT: the header is read up to the image data, which never comes.
  put32(0);
  const std::size_t data = out.size();
  for (char c : {'I', 'D', 'A', 'T'}) out.push_back(static_cast<std::uint8_t>(c));
  put32(static_cast<std::uint32_t>(crc32(0, out.data() + data, 4)));
  return out;
}

TEST(PngFrameDecoder, RefusesImagesAboveTheDecodedSizeLimitBeforeAllocating) {
  // 12000 x 12000 RGBA is 549 MiB of pixels.
  auto refused = decode_png_frame(header_only(12000, 12000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "decoded PNG image exceeds the 512 MiB limit");
  // Just under the limit the header is accepted and decoding fails only on the missing data.
  auto truncated = decode_png_frame(header_only(1024, 1024));
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error(), "decoded PNG image exceeds the 512 MiB limit");
}

}  // namespace
}  // namespace tovrel::python
