/*
 * Checks the conversion of packed HWC frames with 1, 3 or 4 channels into I420 planes with BT.601
 * limited-range samples, the cropping of odd sides to even ones, and the mapping from a quality
 * setting to the AV1 quantizer.
 */
#include "video/i420_planes.hpp"

#include <gtest/gtest.h>

#include "video/av1_encoder.hpp"

namespace tovrel::video {
namespace {

struct Expected {
  std::uint8_t y, u, v;
};

// Builds a 4×2 frame of one repeated pixel, takes the channel count from the pixel's length,
// converts it, checks that all luma samples match and returns the first sample of each plane.
Expected convert_uniform(std::vector<std::uint8_t> pixel) {
  const auto channels = static_cast<std::uint32_t>(pixel.size());
  std::vector<std::uint8_t> frame;
  for (int i = 0; i < 4 * 2; ++i) frame.insert(frame.end(), pixel.begin(), pixel.end());
  I420Planes planes(4, 2);
  planes.fill_from_hwc(frame.data(), channels);
  for (auto y : planes.y()) EXPECT_EQ(y, planes.y()[0]);
  return {planes.y()[0], planes.u()[0], planes.v()[0]};
}

// Black and white must land on the limited-range ends 16 and 235, and every grey keeps both chroma
// samples at the neutral 128.
TEST(I420Planes, UniformColoursGiveBt601LimitedRangeSamples) {
  const struct {
    std::vector<std::uint8_t> pixel;
    Expected expected;
  } cases[] = {
      {{0, 0, 0}, {16, 128, 128}},
      {{255, 255, 255}, {235, 128, 128}},
      // Negative sums round toward minus infinity: U = (-9562 >> 8) + 128 = 90.
      {{255, 0, 0}, {82, 90, 240}},
      {{0, 255, 0}, {144, 54, 34}},
      {{0, 0, 255}, {41, 240, 110}},
      // Grey is R = G = B; a fourth byte changes nothing.
      {{200}, {188, 128, 128}},
      {{200, 200, 200}, {188, 128, 128}},
      {{255, 0, 0, 0}, {82, 90, 240}},
      {{255, 0, 0, 255}, {82, 90, 240}},
  };
  for (const auto& c : cases) {
    Expected got = convert_uniform(c.pixel);
    EXPECT_EQ(got.y, c.expected.y) << int(c.pixel[0]) << " channels " << c.pixel.size();
    EXPECT_EQ(got.u, c.expected.u) << int(c.pixel[0]) << " channels " << c.pixel.size();
    EXPECT_EQ(got.v, c.expected.v) << int(c.pixel[0]) << " channels " << c.pixel.size();
  }
}

// Sides of 3 round down to 2, giving a 2×2 luma plane and one chroma sample; the kept values 0 and
// 255 map to 16 and 235.
TEST(I420Planes, OddSidesAreCroppedAndChromaAveragesEachBlock) {
  // 3×3 grey frame: the last column and row are dropped.
  const std::vector<std::uint8_t> frame = {0, 255, 77, 255, 0, 77, 77, 77, 77};
  I420Planes planes(3, 3);
  ASSERT_EQ(planes.luma_width(), 2u);
  ASSERT_EQ(planes.luma_height(), 2u);
  ASSERT_EQ(planes.y().size(), 4u);
  ASSERT_EQ(planes.u().size(), 1u);
  planes.fill_from_hwc(frame.data(), 1);
  EXPECT_EQ(std::vector(planes.y().begin(), planes.y().end()), (std::vector<std::uint8_t>{16, 235, 235, 16}));
  // The block's mean is (0 + 255 + 255 + 0) >> 2 = 127: a grey, so no colour.
  EXPECT_EQ(planes.u()[0], 128);
  EXPECT_EQ(planes.v()[0], 128);
}

// Quality 100 and above gives quantizer 0, both 0 and 1 give 252, and 50 and 60 fall in between at
// 127 and 102; 255 still fits the uint8_t cast.
TEST(Av1Encoder, QualityMapsToTheQuantizer) {
  const std::pair<int, int> cases[] = {{60, 102}, {100, 0}, {101, 0}, {255, 0}, {0, 252}, {1, 252}, {50, 127}};
  for (auto [quality, quantizer] : cases) {
    EXPECT_EQ(quantizer_for_quality(static_cast<std::uint8_t>(quality)), quantizer) << quality;
  }
}

}  // namespace
}  // namespace tovrel::video
