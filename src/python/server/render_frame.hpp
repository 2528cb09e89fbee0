// A render result (an array of 8-bit pixels: H x W grey, H x W x 3/4 interleaved, or 3/4 x
// H x W planes) into one PNG file, the fastest compression with adaptive row filters and no
// ancillary chunks. Any other shape is no frame. Interpreter lock held for
// `encode_render_frame`; the byte helpers are plain functions for any thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::python {

using PngBytes = std::vector<std::uint8_t>;

// No frame, a PNG, or empty with a Python exception set.
std::optional<std::optional<PngBytes>> encode_render_frame(PyObject* frame);

// A vector environment that renders one frame per sub-environment (a tuple or list of
// `num_envs` arrays or Nones, as gymnasium's vector environments do) gives the frame of
// `env_index`; any other render result is one frame for the whole vector and is returned
// as it is. A borrowed reference, or null with a ValueError set when `env_index` is not a
// sub-environment.
PyObject* select_sub_environment_frame(PyObject* frames, std::uint64_t num_envs, std::uint32_t env_index);

// output[p * C + c] = planes[c * H * W + p]; refuses an overflowing H x W and short input.
std::expected<std::vector<std::uint8_t>, std::string> transpose_chw_to_hwc(std::span<const std::uint8_t> planes,
                                                                          std::uint64_t channels,
                                                                          std::uint64_t height, std::uint64_t width);

// An 8-bit PNG of `channels` (1 grey, 3 RGB, 4 RGBA) interleaved pixels; the encoder's text
// when it refuses (a zero width, for one), or a size mismatch.
std::expected<PngBytes, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                std::uint32_t height, unsigned channels);

}  // namespace tovrel::python
