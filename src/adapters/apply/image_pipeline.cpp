/*
 * Turns one image observation into the tensor a model input expects. apply_image_input builds a
 * constant uint8 image from the plan's zero source, or takes the env value: an array converted to
 * uint8, or encoded bytes decoded. It then brings the image to HWC, optionally rotates it 180
 * degrees and round-trips it through JPEG, and crops and fits it to the target size. finish_image
 * ends every path with an optional BGR swap, a cast or normalisation to the plan's dtype, a layout
 * change and leading unit axes. The helpers read the three axes through hwc_dims and copy raw item
 * bytes, so most of them work for any dtype.
 */
#include "adapters/apply/image_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode.hpp"

#include "adapters/apply/image_codec.hpp"
#include "adapters/apply/resample.hpp"
#include "adapters/apply/value_casts.hpp"
#include "base/checked.hpp"

namespace tovrel::adapters {
namespace {

// Avoids an undefined double-to-integer conversion. NaN and values of zero or below give 0, values
// at or above 2^64 give UINT64_MAX, and others truncate, so 3.9 gives 3.
std::uint64_t saturating_u64(double value) noexcept {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::uint32_t saturating_u32(double value) noexcept {
  // Same saturation, then clamped to UINT32_MAX.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(saturating_u64(value), UINT32_MAX));
}

std::vector<std::int64_t> dims_of(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return {static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), static_cast<std::int64_t>(c)};
}

// out[a][b][k] = in[a][b][k] with the first two axes transposed or the third moved: the
// layout changes copy whole items, so every dtype goes through the same loop.
Tensor permute_three(const Tensor& image, std::uint64_t d0, std::uint64_t d1, std::uint64_t d2,
                     bool hwc_to_chw) {
  const ContiguousBytes contiguous = image.contiguous_bytes();
  const std::uint8_t* src = contiguous.bytes().data();
  const std::size_t item = image.item_size();
  // HWC to CHW turns (h, w, c) into (c, h, w). The other direction reads d0 as channels and gives
  // (d1, d2, d0).
  std::vector<std::int64_t> shape = hwc_to_chw ? dims_of(d2, d0, d1) : dims_of(d1, d2, d0);
  auto result = make_tensor(image.dtype(), std::move(shape), image.nbytes(), [&](std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    if (hwc_to_chw) {  // in [h][w][c] -> out [c][h][w]
      // The output is written in order: for each channel k, pixel yx reads item yx * d2 + k. For a
      // 2x2 RGB image, k = 1 reads items 1, 4, 7 and 10.
      for (std::uint64_t k = 0; k < d2; ++k)
        for (std::uint64_t yx = 0; yx < d0 * d1; ++yx, p += item)
          std::memcpy(p, src + (yx * d2 + k) * item, item);
    } else {  // in [c][h][w] -> out [h][w][c]
      // Here d0 is the channel count and plane is h * w; each pixel gathers item k * plane + yx
      // from every channel plane.
      const std::uint64_t plane = d1 * d2;
      for (std::uint64_t yx = 0; yx < plane; ++yx)
        for (std::uint64_t k = 0; k < d0; ++k, p += item)
          std::memcpy(p, src + (k * plane + yx) * item, item);
    }
  });
  return std::move(*result);  // same byte count as a built tensor: cannot fail
}

}  // namespace

std::expected<Tensor, std::string> convert_image_layout(const Tensor& image, ImageLayout from,
                                                        ImageLayout to) {
  // When the layouts match, the tensor is returned unchanged and its rank is not checked.
  if (from == to) return image;
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  // hwc_dims only names the three axes in order, so for a CHW source its height is the channel
  // count, which is what permute_three expects as d0.
  return permute_three(image, dims->height, dims->width, dims->channels, from == ImageLayout::Hwc);
}

std::expected<Tensor, std::string> image_to_uint8(const Tensor& tensor,
                                                  std::optional<std::pair<double, double>> value_range) {
  // Uint8 input is returned as is, and copied only when it is not contiguous.
  if (tensor.dtype() == DType::Uint8) {
    if (tensor.is_contiguous()) return tensor;
    std::vector<std::uint8_t> bytes;
    tensor.copy_contiguous(bytes);
    auto copy = Tensor::from_bytes(std::move(bytes), {tensor.shape().begin(), tensor.shape().end()}, DType::Uint8);
    if (!copy) return std::unexpected(copy.error().to_string());
    return std::move(*copy);
  }
  const std::vector<double> values = tensor_to_f64s(tensor);
  const DType dtype = tensor.dtype();
  const bool is_float = dtype == DType::Float16 || dtype == DType::Float32 || dtype == DType::Float64;
  // The range is used only for float dtypes, and only when its low end lies below its high end.
  // Otherwise float values are scaled by 255 as they are.
  const bool scale_range = is_float && value_range && value_range->first < value_range->second;
  return make_tensor(DType::Uint8, {tensor.shape().begin(), tensor.shape().end()}, values.size(),
                     [&](std::span<std::uint8_t> out) {
                       for (std::size_t i = 0; i < values.size(); ++i) {
                         double v = values[i];
                         if (scale_range) v = (v - value_range->first) / (value_range->second - value_range->first);
                         // For example, range (-1, 1) and value 0 gives 0.5, then 127.5, before
                         // rounding. Integer dtypes go straight to round_to_u8.
                         if (is_float) v = v * 255.0;
                         out[i] = round_to_u8(v);
                       }
                     });
}

std::expected<Tensor, std::string> rotate_180(const Tensor& image) {
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  const ContiguousBytes contiguous = image.contiguous_bytes();
  const std::uint8_t* src = contiguous.bytes().data();
  // Reversing the order of the flattened h * w pixels flips both axes at once, which is a 180
  // degree turn; each pixel keeps its channel order.
  const std::size_t pixel = static_cast<std::size_t>(dims->channels) * image.item_size();
  const std::uint64_t pixels = dims->height * dims->width;
  return make_tensor(image.dtype(), {image.shape().begin(), image.shape().end()}, image.nbytes(),
                     [&](std::span<std::uint8_t> out) {
                       for (std::uint64_t i = 0; i < pixels; ++i) {
                         std::memcpy(out.data() + i * pixel, src + (pixels - 1 - i) * pixel, pixel);
                       }
                     });
}

std::expected<Tensor, std::string> apply_jpeg_quality(const Tensor& image, int quality) {
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  if (dims->channels != 3) {
    return std::unexpected(fmt::format("jpeg_quality needs a 3-channel image, got {} channel(s)", dims->channels));
  }
  if (dims->height >= 65536 || dims->width >= 65536) {
    return std::unexpected(fmt::format("jpeg_quality cannot encode a {}x{} frame; JPEG dimensions are 16-bit",
                                       dims->height, dims->width));
  }
  // The JPEG round trip replaces the image with the decoded RGB result, so the output is always
  // uint8 with 3 channels.
  auto bytes = uint8_image_bytes(image);
  if (!bytes) return std::unexpected(bytes.error());
  auto encoded = encode_jpeg_with_quality(bytes->bytes(), static_cast<std::uint32_t>(dims->height),
                                          static_cast<std::uint32_t>(dims->width), quality);
  if (!encoded) return std::unexpected(fmt::format("could not jpeg-encode the image: {}", encoded.error()));
  auto decoded = decode_jpeg_rgb(*encoded);
  if (!decoded) return std::unexpected(fmt::format("could not decode the jpeg image: {}", decoded.error()));
  return decoded;
}

std::expected<Tensor, std::string> center_crop(const Tensor& image, std::uint64_t height,
                                               std::uint64_t width) {
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  // Sizes larger than the image are clamped. The crop is centred, with any odd leftover on the
  // bottom or right: height 5 cropped to 2 gives top 1, keeping rows 1 and 2.
  height = std::min(height, dims->height);
  width = std::min(width, dims->width);
  const std::uint64_t top = (dims->height - height) / 2;
  const std::uint64_t left = (dims->width - width) / 2;
  const ContiguousBytes contiguous = image.contiguous_bytes();
  const std::uint8_t* src = contiguous.bytes().data();
  const std::size_t pixel = static_cast<std::size_t>(dims->channels) * image.item_size();
  const std::size_t row_bytes = static_cast<std::size_t>(width) * pixel;
  return make_tensor(image.dtype(), dims_of(height, width, dims->channels), height * row_bytes,
                     [&](std::span<std::uint8_t> out) {
                       for (std::uint64_t y = 0; y < height; ++y) {
                         // Each output row is one contiguous run of width pixels starting at
                         // source pixel (top + y, left).
                         std::memcpy(out.data() + y * row_bytes,
                                     src + ((top + y) * dims->width + left) * pixel, row_bytes);
                       }
                     });
}

std::expected<Tensor, std::string> fit_image(const Tensor& image, std::uint32_t target_height,
                                             std::uint32_t target_width, FitMode fit,
                                             std::optional<double> zoom, std::string_view resample) {
  auto dims = hwc_dims(image.shape());
  if (!dims) return std::unexpected(dims.error());
  // Zoom scales the source size only for the Crop and Pad size decisions; the zoom itself is
  // passed on to resize_image.
  const double s = zoom.value_or(1.0);
  const double sh = static_cast<double>(dims->height) * s;
  const double sw = static_cast<double>(dims->width) * s;
  const double th = target_height;
  const double tw = target_width;
  switch (fit) {
    case FitMode::Stretch:
      return resize_image(image, target_height, target_width, zoom, resample);
    case FitMode::Crop: {
      // Crop scales by the larger ratio so both sides cover the target, then centre-crops. For
      // example, 100x200 into 50x50 gives scale 0.5, a 50x100 resize, and columns 25..74 kept.
      const double scale = std::max(th / sh, tw / sw);
      // Taking the max with the target keeps rounding from leaving a side below the target, which
      // center_crop could not fill.
      const std::uint32_t rh = std::max(saturating_u32(std::round(sh * scale)), target_height);
      const std::uint32_t rw = std::max(saturating_u32(std::round(sw * scale)), target_width);
      auto resized = resize_image(image, rh, rw, zoom, resample);
      if (!resized) return resized;
      return center_crop(*resized, target_height, target_width);
    }
    case FitMode::Pad: {
      // Pad scales by the smaller ratio so the image fits inside, with each side at least 1 and at
      // most the target. For example, 100x200 into 50x50 resizes to 25x50 and places it 12 rows
      // down.
      const double scale = std::min(th / sh, tw / sw);
      auto side = [&](double n, std::uint32_t cap) {
        std::uint32_t r = saturating_u32(std::round(n * scale));
        return std::min(r == 0 ? 1u : r, cap);
      };
      auto resized = resize_image(image, side(sh, target_height), side(sw, target_width), zoom, resample);
      if (!resized) return resized;
      auto inner = hwc_dims(resized->shape());
      if (!inner) return std::unexpected(inner.error());
      // The canvas is built as uint8, so the resized pixels are read as uint8 bytes whatever the
      // resize produced.
      auto bytes = uint8_image_bytes(*resized);
      if (!bytes) return std::unexpected(bytes.error());
      const std::uint64_t c = inner->channels;
      const std::uint64_t top = (target_height - inner->height) / 2;
      const std::uint64_t left = (target_width - inner->width) / 2;
      std::uint64_t dims3[] = {target_height, target_width, c};
      auto total = checked_product<std::uint64_t>(dims3);
      if (!total) return std::unexpected(std::string("image size overflows"));
      return make_tensor(DType::Uint8, dims_of(target_height, target_width, c), *total,
                         [&](std::span<std::uint8_t> out) {
                           // The border around the placed image stays 0 in every channel.
                           std::memset(out.data(), 0, out.size());
                           const std::size_t row = static_cast<std::size_t>(inner->width * c);
                           for (std::uint64_t y = 0; y < inner->height; ++y) {
                             std::memcpy(out.data() + ((top + y) * target_width + left) * c,
                                         bytes->bytes().data() + y * row, row);
                           }
                         });
    }
    case FitMode::Other:
      break;  // resolution never plans a fit it does not know
  }
  return std::unexpected(std::string("unknown fit mode"));
}

std::expected<Tensor, std::string> finish_image(const Tensor& source, const ImageInputPlan& plan) {
  Tensor image = source;
  // Output channel k of each pixel takes source channel 2 - k, copied item by item so any dtype
  // works.
  if (plan.swap_bgr) {
    auto dims = hwc_dims(image.shape());
    if (!dims) return std::unexpected(dims.error());
    if (dims->channels != 3) {
      return std::unexpected(fmt::format("channel_order \"bgr\" needs a 3-channel image, got {} channel(s)",
                                         dims->channels));
    }
    const ContiguousBytes contiguous = image.contiguous_bytes();
    const std::uint8_t* src = contiguous.bytes().data();
    const std::size_t item = image.item_size();
    auto swapped = make_tensor(image.dtype(), {image.shape().begin(), image.shape().end()}, image.nbytes(),
                               [&](std::span<std::uint8_t> out) {
                                 const std::uint64_t pixels = dims->height * dims->width;
                                 for (std::uint64_t i = 0; i < pixels; ++i)
                                   for (std::size_t k = 0; k < 3; ++k)
                                     std::memcpy(out.data() + (i * 3 + k) * item,
                                                 src + (i * 3 + 2 - k) * item, item);
                               });
    if (!swapped) return swapped;
    image = std::move(*swapped);
  }
  // An unknown dtype name is refused before any value is converted.
  const std::optional<DType> dtype = DType::from_name(plan.dtype);
  if (!dtype) return std::unexpected(fmt::format("unsupported dtype {} for an image output", unicode::quoted(plan.dtype)));
  std::expected<Tensor, std::string> cast = std::unexpected(std::string());
  if (plan.normalize) {
    const auto min = static_cast<float>(plan.normalize_range.first);
    const auto max = static_cast<float>(plan.normalize_range.second);
    // With normalize, the float32 pixel values go through normalize_u8_values with the plan's
    // range as bounds, then are cast to the dtype. Otherwise the tensor is cast directly.
    const std::vector<double> values = normalize_u8_values(tensor_to_f32s(image), min, max);
    cast = cast_from_f64s(values, {image.shape().begin(), image.shape().end()}, *dtype);
  } else {
    cast = cast_tensor(image, *dtype);
  }
  if (!cast) return cast;
  // Layout and leading axes come after the cast, so the cast always sees HWC. For example,
  // lead_dims 1 with CHW (3, 224, 224) gives (1, 3, 224, 224).
  auto laid = convert_image_layout(*cast, ImageLayout::Hwc, plan.layout);
  if (!laid || plan.lead_dims == 0) return laid;
  std::vector<std::int64_t> shape(plan.lead_dims, 1);
  shape.insert(shape.end(), laid->shape().begin(), laid->shape().end());
  auto reshaped = laid->reshape(shape);
  if (!reshaped) return std::unexpected(reshaped.error().to_string());
  return std::move(*reshaped);
}

std::expected<Tensor, std::string> apply_image_input(const ImageInputPlan& plan,
                                                     const ImageSourceValue& value) {
  // A zero source yields an image of constant plan.fill bytes. It skips decoding, rotation, JPEG
  // and fitting, and goes straight to finish_image.
  if (plan.zero_source) {
    const ZeroImageSource& zero = *plan.zero_source;
    std::uint64_t dims3[] = {zero.height, zero.width, zero.channels};
    auto total = checked_product<std::uint64_t>(dims3);
    if (!total) return std::unexpected(std::string("image size overflows"));
    auto filled = make_tensor(DType::Uint8, dims_of(zero.height, zero.width, zero.channels), *total,
                              [&](std::span<std::uint8_t> out) { std::memset(out.data(), plan.fill, out.size()); });
    if (!filled) return filled;
    return finish_image(*filled, plan);
  }

  std::expected<Tensor, std::string> image = std::unexpected(std::string());
  if (const auto* tensor = std::get_if<Tensor>(&value)) {
    // Arrays go through image_to_uint8 with the plan's value range; encoded bytes are decoded, and
    // a decode failure gets its own prefix.
    image = image_to_uint8(*tensor, plan.value_range);
  } else if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&value)) {
    image = decode_image_bytes(*bytes);
    if (!image) return std::unexpected(fmt::format("could not decode image bytes: {}", image.error()));
  } else {
    return std::unexpected(std::string("expected an image array observation value or encoded image bytes"));
  }
  if (!image) return image;
  // The env layout is brought to HWC, then rotated, then JPEG round-tripped. Each step is skipped
  // once an earlier one has failed.
  image = convert_image_layout(*image, plan.env_layout, ImageLayout::Hwc);
  if (image && plan.rotate_180) image = rotate_180(*image);
  if (image && plan.jpeg_quality) image = apply_jpeg_quality(*image, *plan.jpeg_quality);
  if (!image) return image;

  // Without a crop, the image is fitted only when there is a target. A Slice crop cuts the centre
  // first, then fits. Any other crop passes its side as zoom to fit_image; with no target, the fit
  // keeps the image's own size, capped at UINT32_MAX.
  if (!plan.crop) {
    if (plan.target) image = fit_image(*image, plan.target->first, plan.target->second, plan.fit, std::nullopt, plan.resample);
  } else if (plan.crop->mode == ImageCrop::Mode::Slice) {
    auto dims = hwc_dims(image->shape());
    if (!dims) return std::unexpected(dims.error());
    image = center_crop(*image, plan.crop->kept_side(dims->height), plan.crop->kept_side(dims->width));
    if (image && plan.target) {
      image = fit_image(*image, plan.target->first, plan.target->second, plan.fit, std::nullopt, plan.resample);
    }
  } else {
    const double zoom = plan.crop->side;
    if (plan.target) {
      image = fit_image(*image, plan.target->first, plan.target->second, plan.fit, zoom, plan.resample);
    } else {
      auto dims = hwc_dims(image->shape());
      if (!dims) return std::unexpected(dims.error());
      image = fit_image(*image, static_cast<std::uint32_t>(std::min<std::uint64_t>(dims->height, UINT32_MAX)),
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(dims->width, UINT32_MAX)), plan.fit,
                        zoom, plan.resample);
    }
  }
  if (!image) return image;
  return finish_image(*image, plan);
}

}  // namespace tovrel::adapters
