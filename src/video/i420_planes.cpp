/*
 * Converts interleaved 8-bit pixels into the three I420 planes using BT.601 limited-range
 * fixed-point formulas. The constructor fixes the even-rounded plane sides and allocates the
 * planes. fill_from_hwc picks a per-channel-count version of fill, which walks the frame in 2×2
 * blocks and writes four luma samples and one U/V pair for each block. An odd last row or column
 * is never read.
 */
#include "video/i420_planes.hpp"

#include <cstddef>

namespace tovrel::video {
namespace {

struct Rgb {
  int r, g, b;
};

template <unsigned Channels>
Rgb pixel_at(const std::uint8_t* p) {
  if constexpr (Channels == 1) {
    return {p[0], p[0], p[0]};
  } else {
    return {p[0], p[1], p[2]};
  }
}

// For example, white (255, 255, 255) gives (220 × 255 + 128) >> 8 = 219, plus 16 is 235. Black
// gives 0 + 16 = 16.
std::uint8_t luma(Rgb c) { return static_cast<std::uint8_t>(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16); }

}  // namespace

I420Planes::I420Planes(std::uint32_t width, std::uint32_t height)
    : frame_width_(width),
      luma_width_(width & ~1u),
      luma_height_(height & ~1u),
      y_(new std::uint8_t[luma_size()]),
      u_(new std::uint8_t[chroma_size()]),
      v_(new std::uint8_t[chroma_size()]) {}

void I420Planes::fill_from_hwc(const std::uint8_t* pixels, std::uint32_t channels) {
  switch (channels) {
    case 1: return fill<1>(pixels);
    case 3: return fill<3>(pixels);
    // Any channel count other than 1 or 3 takes four bytes per pixel and uses only the first
    // three.
    default: return fill<4>(pixels);
  }
}

// BT.601 in integer arithmetic: each 2×2 block gives four luma samples and one chroma pair
// from the block's truncated mean colour. Right shifts of negative sums round toward minus
// infinity, as the fixed-point formulas expect.
template <unsigned Channels>
void I420Planes::fill(const std::uint8_t* pixels) {
  // Source rows step by the full frame width, not luma_width_, so an odd last column is skipped on
  // every row. For a width of 5 with 3 channels, a row is 15 bytes and only 4 pixels are read.
  const std::size_t row_bytes = std::size_t{frame_width_} * Channels;
  const std::size_t chroma_width = luma_width_ / 2;
  for (std::size_t block_row = 0; block_row < luma_height_ / 2; ++block_row) {
    const std::uint8_t* top = pixels + 2 * block_row * row_bytes;
    const std::uint8_t* bottom = top + row_bytes;
    std::uint8_t* y_top = y_.get() + 2 * block_row * luma_width_;
    std::uint8_t* y_bottom = y_top + luma_width_;
    std::uint8_t* u = u_.get() + block_row * chroma_width;
    std::uint8_t* v = v_.get() + block_row * chroma_width;
    for (std::size_t column = 0; column < chroma_width; ++column) {
      const Rgb a = pixel_at<Channels>(top + 2 * column * Channels);
      const Rgb b = pixel_at<Channels>(top + (2 * column + 1) * Channels);
      const Rgb c = pixel_at<Channels>(bottom + 2 * column * Channels);
      const Rgb d = pixel_at<Channels>(bottom + (2 * column + 1) * Channels);
      y_top[2 * column] = luma(a);
      y_top[2 * column + 1] = luma(b);
      y_bottom[2 * column] = luma(c);
      y_bottom[2 * column + 1] = luma(d);
      // The mean truncates: red values of 1, 0, 0 and 0 give 0.
      const int r = (a.r + b.r + c.r + d.r) >> 2;
      const int g = (a.g + b.g + c.g + d.g) >> 2;
      const int bl = (a.b + b.b + c.b + d.b) >> 2;
      // The coefficients of each row sum to zero, so a grey such as (128, 128, 128) gives (0 +
      // 128) >> 8 = 0, plus 128 is 128, for both U and V.
      u[column] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
      v[column] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
    }
  }
}

}  // namespace tovrel::video
