// `I420Planes`: the Y, U and V planes of one video frame (YUV 4:2:0, 8 bits, BT.601 limited
// range), allocated once per recording and refilled for every frame from HWC pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tovrel::video {

class I420Planes {
 public:
  // `width` and `height` are a frame's sides; the planes cover them rounded down to even.
  I420Planes(std::uint32_t width, std::uint32_t height);

  // Converts one frame of `channels` bytes per pixel (1: grey, taken as R = G = B; 3: RGB;
  // 4: RGB and a fourth byte that is ignored) of exactly the planes' frame size; `pixels`
  // holds at least width × height × channels bytes. An odd last column or row is cropped.
  void fill_from_hwc(const std::uint8_t* pixels, std::uint32_t channels);

  std::uint32_t luma_width() const { return luma_width_; }
  std::uint32_t luma_height() const { return luma_height_; }
  std::uint32_t chroma_width() const { return luma_width_ / 2; }
  std::span<const std::uint8_t> y() const { return {y_.get(), luma_size()}; }
  std::span<const std::uint8_t> u() const { return {u_.get(), chroma_size()}; }
  std::span<const std::uint8_t> v() const { return {v_.get(), chroma_size()}; }

 private:
  template <unsigned Channels>
  void fill(const std::uint8_t* pixels);

  std::size_t luma_size() const { return std::size_t{luma_width_} * luma_height_; }
  std::size_t chroma_size() const { return std::size_t{luma_width_ / 2} * (luma_height_ / 2); }

  std::uint32_t frame_width_;
  std::uint32_t luma_width_;
  std::uint32_t luma_height_;
  // Left uninitialised: every frame overwrites them whole, and a large recording's planes
  // take no memory before its first frame.
  std::unique_ptr<std::uint8_t[]> y_;
  std::unique_ptr<std::uint8_t[]> u_;
  std::unique_ptr<std::uint8_t[]> v_;
};

}  // namespace tovrel::video
