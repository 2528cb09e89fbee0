// The image pipeline's steps and their worked cases: sources, turn, JPEG round trip, crop,
// fit, finish (channel order, scaling, dtype, layout, leading axes).
#include <gtest/gtest.h>

#include <cstring>

#include "adapters/apply/image_codec.hpp"
#include "adapters/apply/image_pipeline.hpp"
#include "image_test_support.hpp"

namespace tovrel::adapters {
namespace {

using testing::bytes_of;
using testing::random_image;
using testing::u8_image;

// Copies the shape into a vector so it can be compared with EXPECT_EQ.
std::vector<std::int64_t> shape_of(const Tensor& t) { return {t.shape().begin(), t.shape().end()}; }

// Builds a float32 tensor from the floats' native bytes; the shape's element count must equal
// values.size().
Tensor f32_tensor(std::vector<float> values, std::vector<std::int64_t> shape) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return *Tensor::from_bytes(std::move(bytes), std::move(shape), DType::Float32);
}

TEST(ImagePipeline, FloatAndIntegerCamerasBecomeBytes) {
  ImageInputPlan plan;
  // By default a float camera is scaled from [0, 1] to bytes with rounding and clamping: 0.5*255 =
  // 127.5 gives 128, 63.75 gives 64, and 1.2 clamps to 255. With value_range [-1, 1], 0 gives 128.
  // int16 values clamp into 0..255, so -5 gives 0 and 300 gives 255.
  auto out = apply_image_input(plan, f32_tensor({0.5f, 0.25f, 1.2f}, {1, 1, 3}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{128, 64, 255}));
  plan.value_range = {{-1.0, 1.0}};
  EXPECT_EQ(bytes_of(*apply_image_input(plan, f32_tensor({0.0f, -1.0f, 1.0f}, {1, 1, 3}))),
            (std::vector<std::uint8_t>{128, 0, 255}));
  std::vector<std::uint8_t> raw(4);
  const std::int16_t values[2] = {-5, 300};
  std::memcpy(raw.data(), values, 4);
  auto ints = Tensor::from_bytes(raw, {1, 2, 1}, DType::Int16);
  EXPECT_EQ(bytes_of(*apply_image_input(ImageInputPlan{}, *ints)), (std::vector<std::uint8_t>{0, 255}));
  // A 2-D frame with nothing to do passes unchecked; with a target it needs three axes.
  auto flat = Tensor::from_bytes(std::vector<std::uint8_t>(64 * 64), {64, 64}, DType::Uint8);
  EXPECT_EQ(shape_of(*apply_image_input(ImageInputPlan{}, *flat)), (std::vector<std::int64_t>{64, 64}));
  ImageInputPlan sized;
  sized.target = {{32, 32}};
  EXPECT_EQ(apply_image_input(sized, *flat).error(), "expected an HWC image with 3 axes, got shape [64, 64]");
  // A missing value with no zero source is refused, not turned into a blank frame.
  EXPECT_EQ(apply_image_input(sized, std::monostate{}).error(),
            "expected an image array observation value or encoded image bytes");
}

TEST(ImagePipeline, FitCropAndPadGeometry) {
  const Tensor image = random_image(480, 640, 3, 5);
  // Crop scales 480x640 to height 224, giving width 640*224/480 = 298.67, rounded to 299. It then
  // keeps a centred 224 columns starting at (299-224)/2 = 37.5, taken as 37.
  auto crop = fit_image(image, 224, 224, FitMode::Crop, std::nullopt, "area");
  ASSERT_TRUE(crop);
  // Resized to 224x299, then columns 37..260 kept.
  auto wide = *fit_image(image, 224, 299, FitMode::Stretch, std::nullopt, "area");
  const auto wide_bytes = bytes_of(wide);
  const auto crop_bytes = bytes_of(*crop);
  for (int y : {0, 111, 223}) {
    EXPECT_EQ(0, std::memcmp(&crop_bytes[y * 224 * 3], &wide_bytes[(y * 299 + 37) * 3], 224 * 3));
  }
  // Pad scales to width 224, giving height 480*224/640 = 168. It then adds (224-168)/2 = 28 zero
  // rows above and below.
  auto pad = fit_image(image, 224, 224, FitMode::Pad, std::nullopt, "area");
  ASSERT_TRUE(pad);
  const auto pad_bytes = bytes_of(*pad);
  const auto inner = bytes_of(*fit_image(image, 168, 224, FitMode::Stretch, std::nullopt, "area"));
  for (int y = 0; y < 224; ++y) {
    const bool inside = y >= 28 && y < 28 + 168;
    for (int x : {0, 100, 223}) {
      for (int k = 0; k < 3; ++k) {
        const std::uint8_t want = inside ? inner[((y - 28) * 224 + x) * 3 + k] : 0;
        ASSERT_EQ(pad_bytes[(y * 224 + x) * 3 + k], want) << y << "," << x;
      }
    }
  }
  // Zoom 0.5 without a target: the centre 50x50 resized back to 100x100.
  ImageInputPlan zoom;
  zoom.crop = ImageCrop{ImageCrop::Kind::Side, 0.0, 0.5, ImageCrop::Mode::Zoom, std::nullopt};
  zoom.resample = "bilinear";
  auto zoomed = apply_image_input(zoom, random_image(100, 100, 1, 2));
  ASSERT_TRUE(zoomed);
  EXPECT_EQ(shape_of(*zoomed), (std::vector<std::int64_t>{100, 100, 1}));
  // Slice: a centred window of round(n * side) pixels.
  ImageInputPlan slice;
  slice.crop = ImageCrop{ImageCrop::Kind::Area, 0.25, 0.5, ImageCrop::Mode::Slice, std::nullopt};
  const Tensor small = random_image(5, 7, 1, 9);
  auto sliced = apply_image_input(slice, small);
  ASSERT_TRUE(sliced);
  EXPECT_EQ(shape_of(*sliced), (std::vector<std::int64_t>{3, 4, 1}));  // round(2.5)=3, round(3.5)=4
  // The 3x4 window starts at row (5-3)/2 = 1 and column (7-4)/2 = 1.5, taken as 1, so its first
  // byte is the source pixel at (1, 1).
  EXPECT_EQ(bytes_of(*sliced)[0], bytes_of(small)[1 * 7 + 1]);
}

TEST(ImagePipeline, TurnLayoutAndChannelOrder) {
  const Tensor image = u8_image({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, 2, 3);
  // rotate_180 reverses the pixel order but keeps each pixel's channels in order. HWC to CHW
  // gathers one plane per channel, and converting back restores the original bytes.
  EXPECT_EQ(bytes_of(*rotate_180(image)), (std::vector<std::uint8_t>{10, 11, 12, 7, 8, 9, 4, 5, 6, 1, 2, 3}));
  auto chw = convert_image_layout(image, ImageLayout::Hwc, ImageLayout::Chw);
  EXPECT_EQ(shape_of(*chw), (std::vector<std::int64_t>{3, 2, 2}));
  EXPECT_EQ(bytes_of(*chw), (std::vector<std::uint8_t>{1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12}));
  EXPECT_EQ(bytes_of(*convert_image_layout(*chw, ImageLayout::Chw, ImageLayout::Hwc)), bytes_of(image));

  ImageInputPlan bgr;
  bgr.swap_bgr = true;
  bgr.layout = ImageLayout::Chw;
  bgr.lead_dims = 2;
  // Channels are reversed before the CHW conversion, so the planes come out as channel 3, 2, 1.
  // lead_dims 2 prepends two size-1 axes.
  auto out = apply_image_input(bgr, image);
  ASSERT_TRUE(out);
  EXPECT_EQ(shape_of(*out), (std::vector<std::int64_t>{1, 1, 3, 2, 2}));
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{3, 6, 9, 12, 2, 5, 8, 11, 1, 4, 7, 10}));
  EXPECT_EQ(apply_image_input(bgr, random_image(2, 2, 1, 1)).error(),
            "channel_order \"bgr\" needs a 3-channel image, got 1 channel(s)");
}

TEST(ImagePipeline, FinishScalesAndCasts) {
  ImageInputPlan plan;
  plan.normalize = true;
  plan.normalize_range = {-1.0, 1.0};
  plan.dtype = "float32";
  // Normalizing to [-1, 1] maps 0 to -1 and 255 to 1. 128 becomes 128/255*2-1, about 0.0039216,
  // which float32 rounding stores as the value shown.
  auto out = apply_image_input(plan, u8_image({0, 255, 128}, 1, 1, 3));
  ASSERT_TRUE(out);
  float values[3];
  std::memcpy(values, bytes_of(*out).data(), 12);
  EXPECT_EQ(values[0], -1.0f);
  EXPECT_EQ(values[1], 1.0f);
  EXPECT_EQ(static_cast<double>(values[2]), 0.003921627998352051);
  plan.normalize_range = {0.0, 1.0};
  plan.dtype = "uint8";
  // The uint8 cast does not round: the normalized 128/255 is not integral and is refused. Without
  // normalize, float32 keeps the raw 200.
  EXPECT_EQ(apply_image_input(plan, u8_image({128}, 1, 1, 1)).error(),
            "cannot cast non-integral value 0.501960813999176 to uint8");
  ImageInputPlan plain;
  plain.dtype = "float32";
  std::memcpy(values, bytes_of(*apply_image_input(plain, u8_image({200}, 1, 1, 1))).data(), 4);
  EXPECT_EQ(values[0], 200.0f);
  plain.dtype = "float8";
  EXPECT_EQ(apply_image_input(plain, u8_image({200}, 1, 1, 1)).error(),
            "unsupported dtype \"float8\" for an image output");
}

TEST(ImagePipeline, ZeroFilledFrame) {
  ImageInputPlan plan;
  plan.zero_source = ZeroImageSource{2, 2, 1};
  plan.fill = 7;
  // A zero source creates a frame of the given size with every element set to fill. The layout
  // step still applies, so CHW gives 1x2x2.
  EXPECT_EQ(bytes_of(*apply_image_input(plan, std::monostate{})), (std::vector<std::uint8_t>(4, 7)));
  plan.layout = ImageLayout::Chw;
  EXPECT_EQ(shape_of(*apply_image_input(plan, std::monostate{})), (std::vector<std::int64_t>{1, 2, 2}));
  // 65535*65535*4096 bytes is about 1.8e13, and the request fails rather than returning a frame.
  plan.zero_source = ZeroImageSource{65535, 65535, 4096};
  EXPECT_FALSE(apply_image_input(plan, std::monostate{}));  // refused, not allocated
}

TEST(ImagePipeline, JpegRoundTripAndDecodedBytes) {
  const Tensor image = random_image(37, 53, 3, 4);
  // The round trip keeps odd dimensions such as 37x53. Only 3-channel frames are accepted, and a
  // 70000-pixel width exceeds the 65535 that a 16-bit dimension can hold.
  auto round = apply_jpeg_quality(image, 90);
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(shape_of(*round), (std::vector<std::int64_t>{37, 53, 3}));
  EXPECT_EQ(apply_jpeg_quality(random_image(4, 4, 4, 1), 90).error(),
            "jpeg_quality needs a 3-channel image, got 4 channel(s)");
  auto wide = Tensor::from_bytes(std::vector<std::uint8_t>(70000 * 3), {1, 70000, 3}, DType::Uint8);
  EXPECT_EQ(apply_jpeg_quality(*wide, 90).error(), "jpeg_quality cannot encode a 1x70000 frame; JPEG dimensions are 16-bit");

  // A flat colour survives the round trip almost exactly, and the JPEG is 4:2:0 (SOF0
  // component 1 sampling factor 0x22).
  auto flat = u8_image(std::vector<std::uint8_t>(16 * 16 * 3, 100), 16, 16, 3);
  auto jpeg = encode_jpeg_with_quality(bytes_of(flat), 16, 16, 95);
  ASSERT_TRUE(jpeg);
  bool found = false;
  // After the FF C0 marker come 2 length bytes, 1 precision byte, 4 bytes of height and width and
  // 1 component count. So i+11 is the first component's sampling byte, and i+14 is the second
  // component's.
  for (std::size_t i = 0; i + 11 < jpeg->size(); ++i) {
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) {
      EXPECT_EQ((*jpeg)[i + 11], 0x22);
      EXPECT_EQ((*jpeg)[i + 14], 0x11);
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found);
  auto decoded = decode_image_bytes(*jpeg);
  ASSERT_TRUE(decoded);
  // Each decoded byte must stay within 2 of the flat source value 100.
  for (std::uint8_t b : bytes_of(*decoded)) EXPECT_NEAR(b, 100, 2);

  ImageInputPlan plan;
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4};
  // Bytes that are neither PNG nor JPEG fail format detection. A JPEG cut to 20 bytes fails inside
  // the decoder, so only its message prefix is fixed.
  EXPECT_EQ(apply_image_input(plan, std::span<const std::uint8_t>(garbage)).error(),
            "could not decode image bytes: the format could not be determined (expected PNG or JPEG)");
  std::vector<std::uint8_t> truncated(jpeg->begin(), jpeg->begin() + 20);
  auto bad = apply_image_input(plan, std::span<const std::uint8_t>(truncated));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("could not decode image bytes: ", 0), 0u);
}

}  // namespace
}  // namespace tovrel::adapters
