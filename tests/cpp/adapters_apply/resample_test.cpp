// Resampling checked against a direct transcription of the filter formulas (no tables, no
// cache, no vector loops), plus the worked cases of each filter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "adapters/apply/resample.hpp"
#include "image_test_support.hpp"

namespace tovrel::adapters {
namespace {

using testing::bytes_of;
using testing::random_image;
using testing::u8_image;

double reference_weight(const std::string& name, double x) {
  const double t = std::fabs(x);
  if (name == "bilinear_aa") return std::max(1 - t, 0.0);
  if (name == "bicubic_aa") {
    if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
    if (t < 2) return -0.5 * (((t - 5) * t + 8) * t - 4);
    return 0;
  }
  // The u == 0 case returns the limit 1, so the kernel centre does not divide zero by zero.
  auto sinc = [](double u) { return u == 0 ? 1.0 : std::sin(3.141592653589793 * u) / (3.141592653589793 * u); };
  return t < 3 ? sinc(t) * sinc(t / 3) : 0;
}

// One axis: per output index, (first, weights), straight from the formulas.
std::vector<std::pair<long, std::vector<double>>> reference_axis(const std::string& name, long n, double start,
                                                                 double end, long target) {
  // Source pixels per output pixel; for example, 100 source pixels resized to 10 give 10, and 2
  // resized to 4 give 0.5.
  const double scale = (end - start) / target;
  const double radius = name == "area" ? 0.5 : name == "bilinear_aa" ? 1 : name == "bicubic_aa" ? 2 : 3;
  // The filters widen their kernel only when downscaling (scale > 1), which is what makes them
  // antialiased. Area always uses the scale itself, so on an upscale each box is narrower than one
  // source pixel.
  const double fs = name == "area" ? scale : std::max(scale, 1.0);
  const double support = fs * radius;
  std::vector<std::pair<long, std::vector<double>>> out;
  for (long i = 0; i < target; ++i) {
    // Output pixel i is centred at (i + 0.5) * scale in source coordinates, shifted by start when
    // only a window of the axis is read.
    const double center = (i + 0.5) * scale + start;
    // Area takes every source pixel the box touches, using floor and ceil. The other filters round
    // the support edges with trunc(x + 0.5). Either result is then clamped to [0, n].
    long lo = name == "area" ? (long)std::floor(center - support) : (long)std::trunc(center - support + 0.5);
    long hi = name == "area" ? (long)std::ceil(center + support) : (long)std::trunc(center + support + 0.5);
    lo = std::clamp(lo, 0L, n);
    // hi is kept at or above lo, so a tap range that falls outside the image gives an empty weight
    // list, not a negative count.
    hi = std::max(std::min(hi, n), lo);
    std::vector<double> w;
    for (long j = lo; j < hi; ++j) {
      if (name == "area") {
        const double half = fs * 0.5;
        // An area weight is the overlap length between the box [center - half, center + half] and
        // the source pixel [j, j + 1].
        w.push_back(std::max(std::min(center + half, j + 1.0) - std::max(center - half, (double)j), 0.0));
      } else {
        w.push_back(reference_weight(name, (j + 0.5 - center) / fs));
      }
    }
    // The weights are normalised to sum to 1; a row whose weights sum to zero is left as it is
    // rather than divided by zero.
    double sum = -0.0;
    for (double v : w) sum += v;
    if (sum > 0) for (double& v : w) v /= sum;
    out.emplace_back(lo, w);
  }
  return out;
}

// Saturates to [0, 255] and otherwise rounds with nearbyint. NaN fails v >= 0 and maps to 0.
std::uint8_t to_u8(double v) {
  if (!(v >= 0)) return 0;
  if (v >= 255) return 255;
  return (std::uint8_t)std::nearbyint(v);
}

// A slow reference over packed HWC bytes. Bilinear uses two taps per axis with clamped edges. The
// other filters first filter each row into a double buffer, then filter that buffer down the
// columns.
std::vector<std::uint8_t> reference_resize(const std::vector<std::uint8_t>& src, long h, long w, long c, long th,
                                           long tw, const std::string& name) {
  std::vector<std::uint8_t> out(th * tw * c);
  if (name == "bilinear") {
    auto taps = [](long n, long t) {
      std::vector<std::tuple<long, long, double>> r;
      const double scale = double(n) / t;
      for (long i = 0; i < t; ++i) {
        // Centres are aligned: for 2 -> 4, output 0 sits at -0.25, which clamps to index 0 with
        // fraction 0, so edges repeat, while output 1 sits at 0.25.
        const double pos = (i + 0.5) * scale - 0.5;
        long i0 = std::clamp((long)std::floor(pos), 0L, n - 1);
        r.emplace_back(i0, std::min(i0 + 1, n - 1), std::clamp(pos - i0, 0.0, 1.0));
      }
      return r;
    };
    auto rows = taps(h, th), cols = taps(w, tw);
    for (long y = 0; y < th; ++y)
      for (long x = 0; x < tw; ++x)
        for (long k = 0; k < c; ++k) {
          auto [y0, y1, fy] = rows[y];
          auto [x0, x1, fx] = cols[x];
          auto p = [&](long yy, long xx) { return (double)src[(yy * w + xx) * c + k]; };
          const double top = (1 - fx) * p(y0, x0) + fx * p(y0, x1);
          const double bottom = (1 - fx) * p(y1, x0) + fx * p(y1, x1);
          out[(y * tw + x) * c + k] = to_u8((1 - fy) * top + fy * bottom);
        }
    return out;
  }
  auto cols = reference_axis(name, w, 0, w, tw), rows = reference_axis(name, h, 0, h, th);
  std::vector<double> tmp(h * tw * c);
  for (long y = 0; y < h; ++y)
    for (long x = 0; x < tw; ++x)
      for (long k = 0; k < c; ++k) {
        double acc = 0;
        for (size_t t = 0; t < cols[x].second.size(); ++t)
          acc += src[(y * w + cols[x].first + (long)t) * c + k] * cols[x].second[t];
        // The horizontal pass clamps to [0, 255] but stays in double, so rounding to bytes happens
        // only once, after the vertical pass.
        tmp[(y * tw + x) * c + k] = std::clamp(acc, 0.0, 255.0);
      }
  for (long y = 0; y < th; ++y)
    for (long x = 0; x < tw; ++x)
      for (long k = 0; k < c; ++k) {
        double acc = 0;
        for (size_t t = 0; t < rows[y].second.size(); ++t)
          acc += tmp[((rows[y].first + (long)t) * tw + x) * c + k] * rows[y].second[t];
        out[(y * tw + x) * c + k] = to_u8(acc);
      }
  return out;
}

// Each filter runs over six shapes: upscales, downscales, one channel, four and five channels, an
// unchanged width and a large photo-sized reduction. Every result must match the reference byte
// for byte.
TEST(Resample, EveryFilterMatchesTheFormulasOnRandomImages) {
  struct Case { long h, w, c, th, tw; };
  const Case cases[] = {{37, 53, 3, 84, 84}, {37, 53, 3, 12, 20}, {48, 64, 1, 22, 22},
                        {30, 17, 4, 7, 40},  {37, 53, 5, 19, 53}, {480, 640, 3, 224, 224}};
  for (const std::string name : {"bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area"}) {
    for (const Case& c : cases) {
      // The seed comes from the case shape, so each case gets its own image and the same image on
      // every run.
      const Tensor image = random_image(c.h, c.w, c.c, static_cast<std::uint32_t>(c.h * 7 + c.th));
      // nullopt means no zoom, which matches the reference reading the whole axis [0, n].
      auto resized = resize_image(image, (std::uint32_t)c.th, (std::uint32_t)c.tw, std::nullopt, name);
      ASSERT_TRUE(resized) << resized.error();
      EXPECT_EQ(std::vector<std::int64_t>(resized->shape().begin(), resized->shape().end()),
                (std::vector<std::int64_t>{c.th, c.tw, c.c}));
      EXPECT_EQ(bytes_of(*resized), reference_resize(bytes_of(image), c.h, c.w, c.c, c.th, c.tw, name))
          << name << " " << c.h << "x" << c.w << "x" << c.c << " -> " << c.th << "x" << c.tw;
    }
  }
}

TEST(Resample, AreaAveragesBlocksAndBilinearRepeatsEdges) {
  std::vector<std::uint8_t> pixels(16);
  for (int i = 0; i < 16; ++i) pixels[i] = static_cast<std::uint8_t>(i * 10);
  // 4x4 to 2x2 is a scale of 2, so each output box covers exactly one 2x2 block with equal
  // weights.
  auto area = resize_image(u8_image(pixels, 4, 4, 1), 2, 2, std::nullopt, "area");
  ASSERT_TRUE(area);
  // Block means: (0+10+40+50)/4 = 25, (20+30+60+70)/4 = 45, 105, 125.
  EXPECT_EQ(bytes_of(*area), (std::vector<std::uint8_t>{25, 45, 105, 125}));

  auto up = resize_image(u8_image({0, 100, 200, 40}, 2, 2, 1), 4, 4, std::nullopt, "bilinear");
  ASSERT_TRUE(up);
  // The output is 4x4 with one channel, so indices 0, 3, 12 and 15 are the corners; clamped edge
  // taps reproduce the source corners exactly.
  const auto b = bytes_of(*up);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[3], 100);
  EXPECT_EQ(b[12], 200);
  EXPECT_EQ(b[15], 40);
  EXPECT_EQ(b[1], 25);  // 0.75 * 0 + 0.25 * 100
}

TEST(Resample, TriangleTableWidensWithTheReduction) {
  // This is 100 pixels over [0, 100] to 10 outputs, so the scale is 10 and the triangle reaches 10
  // each way. Output 5 is centred at 55, so its taps span [45, 65), which is 20 taps. Output 0 is
  // centred at 5 and is clipped to [0, 15), which is 15 taps.
  const CoefficientTable table = build_coefficient_table({100, 0.0, 100.0, 10}, ResampleKernel::Triangle);
  EXPECT_EQ(table.first[5], 45u);
  ASSERT_EQ(table.count[5], 20u);
  EXPECT_EQ(table.first[0], 0u);
  EXPECT_EQ(table.count[0], 15u);
  // Raw weights 0.05, 0.15 ... 0.95, 0.95 ... 0.05 sum to 10.
  EXPECT_NEAR(table.weights[table.offset[5]], 0.005, 1e-15);
  EXPECT_NEAR(table.weights[table.offset[5] + 9], 0.095, 1e-15);
  const CoefficientTable lanczos = build_coefficient_table({10, 0.0, 10.0, 20}, ResampleKernel::Lanczos3);
  // Lanczos keeps a radius of 3 when upscaling 10 to 20, so some taps fall in its negative lobes.
  bool negative = false;
  for (double w : lanczos.weights) negative |= w < 0;
  EXPECT_TRUE(negative);
  // The same geometry and kernel give back the same cached table, compared here by pointer.
  EXPECT_EQ(coefficient_cache({100, 0.0, 100.0, 10}, ResampleKernel::Triangle).get(),
            coefficient_cache({100, 0.0, 100.0, 10}, ResampleKernel::Triangle).get());
}

TEST(Resample, IdentityZoomAndRefusals) {
  const Tensor image = random_image(6, 8, 3, 1);
  // When the target equals the source size, the filter name is not checked at all; the result
  // shares storage with the input.
  auto same = resize_image(image, 6, 8, std::nullopt, "no such filter");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->storage().shares_with(image.storage()));

  auto zero = resize_image(image, 0, 4, std::nullopt, "area");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "cannot resize an image with a zero dimension (source 6x8, target 0x4)");
  for (const char* name : {"bilinear", "area"}) {
    // 60000x60000x3 bytes is far over the limit; the check fires for both the bilinear path and
    // the table-based path.
    EXPECT_EQ(resize_image(image, 60000, 60000, std::nullopt, name).error(),
              "a 60000x60000x3 image exceeds the 536870912 byte limit");
  }
  auto unknown = resize_image(image, 3, 4, std::nullopt, "nearest");
  EXPECT_EQ(unknown.error(), "unsupported resample \"nearest\"");
  // Sixteen bytes hold a 2x2x1 float32 image (2 * 2 * 4), so only the dtype is wrong.
  auto floats = Tensor::from_bytes(std::vector<std::uint8_t>(2 * 2 * 4), {2, 2, 1}, DType::Float32);
  EXPECT_EQ(resize_image(*floats, 1, 1, std::nullopt, "area").error(), "resize expects uint8 image data");
  auto flat = Tensor::from_bytes(std::vector<std::uint8_t>(4), {2, 2}, DType::Uint8);
  EXPECT_EQ(resize_image(*flat, 1, 1, std::nullopt, "area").error(),
            "expected an HWC image with 3 axes, got shape [2, 2]");

  // A zoom of 0.5 on 480x640 reads [120, 360] x [160, 480]: resizing that window to its own
  // size equals a plain crop.
  const Tensor big = random_image(480, 640, 1, 3);
  auto zoomed = resize_image(big, 240, 320, 0.5, "area");
  ASSERT_TRUE(zoomed);
  const auto all = bytes_of(big);
  const auto got = bytes_of(*zoomed);
  // Samples corners and interior points of the output against the source, shifted by (120, 160).
  for (int y : {0, 100, 239}) {
    for (int x : {0, 200, 319}) EXPECT_EQ(got[y * 320 + x], all[(y + 120) * 640 + x + 160]);
  }
}

}  // namespace
}  // namespace tovrel::adapters
