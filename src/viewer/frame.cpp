/*
 * Converts raw interleaved pixel buffers into packed RGB frames, encodes frames as PNG or JPEG,
 * and resamples them with a separable triangle filter. Resampling builds one `Taps` table per axis
 * with `triangle_taps`. It then runs a horizontal pass into a float buffer and a vertical pass
 * that rounds back to bytes. Each function builds and returns a new result and keeps no state
 * between calls.
 */
#include "viewer/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/checked.hpp"
#include "imaging/image_codec.hpp"

namespace tovrel::viewer {

// Input pixels are runs of `channels` consecutive bytes, and only the first width*height pixels
// are read. Example: width 2, height 1, channels 4 needs 8 input bytes and yields 6 output bytes,
// with the fourth byte of each pixel dropped.
std::optional<RgbFrame> rgb_frame_from_hwc(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t channels) {
  if (channels == 0 || channels == 2) return std::nullopt;
  // Both factors are 32-bit, so this product always fits 64 bits; only the multiplications by
  // `channels` and by 3 need checking.
  const std::uint64_t count = std::uint64_t{width} * height;
  const auto need = checked_mul<std::uint64_t>(count, channels);
  if (!need || pixels.size() < *need) return std::nullopt;
  const auto out_bytes = checked_mul<std::uint64_t>(count, 3);
  // Refuses a size the vector cannot hold, so the `resize` below does not throw for length.
  if (!out_bytes || *out_bytes > std::vector<std::uint8_t>().max_size()) return std::nullopt;
  RgbFrame frame{width, height, {}};
  frame.pixels.resize(static_cast<std::size_t>(*out_bytes));
  std::uint8_t* out = frame.pixels.data();
  const std::uint8_t* in = pixels.data();
  if (channels == 3) {
    // Copies exactly width*height*3 bytes, so trailing input is ignored. An empty frame skips
    // `memcpy`, whose pointers may be null for empty buffers.
    if (count != 0) std::memcpy(out, in, static_cast<std::size_t>(*out_bytes));
  } else if (channels == 1) {
    for (std::uint64_t i = 0; i < count; ++i, out += 3) out[0] = out[1] = out[2] = in[i];
  } else {
    // For 4 or more channels the input steps by the whole pixel but only its first three bytes are
    // kept.
    for (std::uint64_t i = 0; i < count; ++i, out += 3, in += channels) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
  return frame;
}

namespace {

// Per output index: the first input index and the normalised weights of the taps.
struct Taps {
  // Start of each output's run of input indices; `count` says how many of the `max_taps` weight
  // slots that output uses.
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `max_taps` per output index
  std::uint32_t max_taps = 0;
};

Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // widen the kernel when reducing
  const double support = scale;
  Taps taps;
  // The 2*ceil(support) range plus one extra slot for the floor/ceil rounding; the tap loop also
  // stops at this cap.
  taps.max_taps = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(std::size_t{out} * taps.max_taps, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * ratio;
    const auto low = static_cast<std::int64_t>(std::floor(center - support));
    const auto high = static_cast<std::int64_t>(std::ceil(center + support));
    const auto first = static_cast<std::uint32_t>(std::max<std::int64_t>(low, 0));
    const auto last = static_cast<std::uint32_t>(std::min<std::int64_t>(high, in));  // exclusive
    double total = 0.0;
    std::uint32_t n = 0;
    float* w = &taps.weights[std::size_t{o} * taps.max_taps];
    for (std::uint32_t i = first; i < last && n < taps.max_taps; ++i, ++n) {
      const double weight = std::max(0.0, 1.0 - std::abs((i + 0.5 - center) / scale));
      w[n] = static_cast<float>(weight);
      total += weight;
    }
    if (total <= 0.0) {  // the nearest input pixel alone
      n = 1;
      w[0] = 1.0f;
      // The fallback index is the truncated centre, kept below `in` so it stays inside the row.
      taps.first[o] = std::min<std::uint32_t>(static_cast<std::uint32_t>(center), in - 1);
    } else {
      // Normalising makes the weights sum to 1, so flat areas keep their value and edge outputs,
      // whose kernel is partly cut off, are not darkened.
      for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / total);
      taps.first[o] = first;
    }
    taps.count[o] = n;
  }
  return taps;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_frame_image(const RgbFrame& frame, bool png, std::uint8_t quality) {
  if (png) {
    // Live frames favour speed over size; adaptive filters win back most of the difference.
    auto encoded = imaging::encode_png_rgb(frame.pixels, frame.width, frame.height,
                                           {.compression_level = 1, .adaptive_filters = true});
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
  }
  // The JPEG path checks dimensions before calling the encoder; the PNG path leaves such cases to
  // the encoder's result.
  if (frame.width == 0 || frame.height == 0 || frame.width > imaging::kJpegMaxDimension ||
      frame.height > imaging::kJpegMaxDimension) {
    return std::nullopt;
  }
  // The clamp turns a quality of 0 into 1.
  auto encoded = imaging::encode_jpeg_rgb(frame.pixels, frame.width, frame.height, std::clamp<int>(quality, 1, 100),
                                          imaging::JpegChroma::LibraryDefault);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// Expects `frame.pixels` to hold width*height*3 bytes, as `RgbFrame` documents; the loops index it
// without checking.
RgbFrame resample_triangle(const RgbFrame& frame, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  // An empty source has nothing to sample, so the result is a black frame of the requested size.
  if (frame.width == 0 || frame.height == 0) {
    return RgbFrame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 0)};
  }
  if (frame.width == width && frame.height == height) return frame;
  const Taps across = triangle_taps(frame.width, width);
  const Taps down = triangle_taps(frame.height, height);
  // Horizontal pass into floats (source rows x output columns), then the vertical pass.
  std::vector<float> middle(std::size_t{frame.height} * width * 3);
  // Each source row is filtered across into `width` float pixels, so `middle` has the source's
  // height and the output's width.
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.pixels.data() + std::size_t{y} * frame.width * 3;
    float* out = middle.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &across.weights[std::size_t{x} * across.max_taps];
      float r = 0, g = 0, b = 0;
      const std::uint8_t* p = row + std::size_t{across.first[x]} * 3;
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  RgbFrame result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  const std::size_t stride = std::size_t{width} * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* w = &down.weights[std::size_t{y} * down.max_taps];
    std::uint8_t* out = result.pixels.data() + stride * y;
    // `i` walks every byte of an output row, so each colour channel is filtered down its own
    // column of `middle` at the same offset.
    for (std::size_t i = 0; i < stride; ++i) {
      float value = 0;
      const float* column = middle.data() + std::size_t{down.first[y]} * stride + i;
      for (std::uint32_t k = 0; k < down.count[y]; ++k) value += w[k] * column[k * stride];
      // The weights sum to 1, so values stay near 0..255; the clamp absorbs float error before
      // narrowing to a byte.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  }
  return result;
}

}  // namespace tovrel::viewer
