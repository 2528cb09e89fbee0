/*
 * Turns the value an environment's render call returns into PNG bytes, or into no frame.
 * encode_render_frame treats None, and a non-empty tuple or list of Nones, as no frame. It passes
 * any value lacking tobytes or shape through numpy.array, casts it to uint8 and reads its shape. A
 * 2-D shape is grey, a 3-D shape with 3 or 4 in the last axis is interleaved, and a 3-D shape with
 * 3 or 4 in the first axis is regrouped by transpose_chw_to_hwc. encode_png then writes the pixels
 * through libpng into memory. select_sub_environment_frame is a separate step that picks one
 * sub-environment's frame out of a per-environment tuple or list. Failures come back as an empty
 * result with a Python exception set.
 */
#include "python/server/render_frame.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <limits>

#include "base/checked.hpp"
#include "python/lib/py_ref.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {

namespace {

// Shared by the libpng write and error callbacks: the output buffer to append to, and the message
// of the last libpng error, read back after the longjmp.
struct PngWriteState {
  PngBytes* out;
  std::string error;
};

// Write callback: libpng hands over each compressed chunk in order, so appending builds the whole
// file in memory.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

// The output is an in-memory vector, so there is nothing to flush.
void png_flush(png_structp) {}

// libpng requires that its error callback not return, so the message is saved first and control
// jumps back to the setjmp in encode_png.
void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  state->error = message;
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors end the encoding.
void png_warn(png_structp, png_const_charp) {}

// Reads a Python shape as non-negative integers.
std::optional<std::vector<std::uint64_t>> read_shape(PyObject* array) {
  // An object without a shape attribute leaves the AttributeError set and gives an empty result.
  PyRef shape = PyRef::steal(PyObject_GetAttrString(array, "shape"));
  if (!shape) return std::nullopt;
  PyRef fast = PyRef::steal(PySequence_Fast(shape.get(), "shape must be a sequence"));
  if (!fast) return std::nullopt;
  std::vector<std::uint64_t> dims;
  for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(fast.get()); ++index) {
    // A negative dimension makes the conversion raise OverflowError instead of wrapping to a huge
    // size.
    const unsigned long long dim = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(fast.get(), index));
    // The all-ones value is also a legal dimension, so only a set exception marks a failure.
    if (dim == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    dims.push_back(dim);
  }
  return dims;
}

// A vector environment without a render mode renders one None per sub-environment: no
// frame, as a single None is, rather than an array of objects that cannot become pixels.
bool is_sequence_of_none(PyObject* frame) {
  if (!PyTuple_Check(frame) && !PyList_Check(frame)) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(frame);
  for (Py_ssize_t index = 0; index < size; ++index) {
    if (PySequence_Fast_GET_ITEM(frame, index) != Py_None) return false;
  }
  // An empty tuple or list is not a sequence of None, so it goes on to be read as an array.
  return size > 0;
}

// A frame of one sub-environment: an array (or Tensor), or None when it renders nothing.
// Nested rows of numbers are not taken for one, so a list image stays an image.
bool is_sub_environment_frame(PyObject* item) {
  if (item == Py_None) return true;
  // Both attributes are needed; a nested list has neither, so for example [[0, 255], [255, 0]] is
  // seen as one image rather than two sub-frames.
  const int has_shape = PyObject_HasAttrString(item, "shape");
  return has_shape == 1 && PyObject_HasAttrString(item, "tobytes") == 1;
}

}  // namespace

PyObject* select_sub_environment_frame(PyObject* frames, std::uint64_t num_envs, std::uint32_t env_index) {
  // A non-sequence, such as a single numpy array, is the frame of the whole vector.
  if (!PyTuple_Check(frames) && !PyList_Check(frames)) return frames;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(frames);
  // The length must equal num_envs exactly: a list of 3 image rows under 4 environments stays one
  // frame.
  if (size == 0 || static_cast<std::uint64_t>(size) != num_envs) return frames;
  for (Py_ssize_t index = 0; index < size; ++index) {
    // One item that is neither an array nor None makes the whole value a single frame.
    if (!is_sub_environment_frame(PySequence_Fast_GET_ITEM(frames, index))) return frames;
  }
  // The index is checked only once the value is known to be per-environment; a single frame passes
  // through whatever env_index is.
  if (env_index >= num_envs) {
    PyErr_Format(PyExc_ValueError, "env_index %u out of range for num_envs %llu", env_index,
                 static_cast<unsigned long long>(num_envs));
    return nullptr;
  }
  // Borrowed from frames, so the caller must keep frames alive while using it.
  return PySequence_Fast_GET_ITEM(frames, static_cast<Py_ssize_t>(env_index));
}

std::expected<std::vector<std::uint8_t>, std::string> transpose_chw_to_hwc(std::span<const std::uint8_t> planes,
                                                                          std::uint64_t channels,
                                                                          std::uint64_t height, std::uint64_t width) {
  // Both products are checked, so a shape whose byte count overflows 64 bits is refused rather
  // than wrapping.
  auto pixels = checked_mul(height, width);
  if (!pixels) return std::unexpected(std::string("frame size overflows"));
  auto total = checked_mul(*pixels, channels);
  // Longer input is allowed and its trailing bytes are ignored.
  if (!total || *total > planes.size()) return std::unexpected(std::string("frame planes are shorter than C x H x W"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(*total));
  for (std::uint64_t channel = 0; channel < channels; ++channel) {
    const std::uint8_t* plane = planes.data() + channel * *pixels;
    // Example: with C=3, H=2, W=2 there are 4 pixels, and out[1*3+2] = out[5] takes planes[2*4+1]
    // = planes[9].
    for (std::uint64_t pixel = 0; pixel < *pixels; ++pixel) out[pixel * channels + channel] = plane[pixel];
  }
  return out;
}

std::expected<PngBytes, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                std::uint32_t height, unsigned channels) {
  // The byte count must match exactly: 640 x 480 x 3 needs 921600 bytes, neither more nor fewer.
  const std::uint64_t dims[] = {width, height, channels};
  auto expected_size = checked_product(std::span<const std::uint64_t>(dims));
  if (!expected_size || *expected_size != pixels.size()) {
    return std::unexpected(std::string("frame byte count does not match its width, height and channels"));
  }
  PngBytes out;
  PngWriteState state{&out, {}};
  // The state is registered as the error pointer so that png_fail can store its message there.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_warn);
  if (png == nullptr) return std::unexpected(std::string("cannot create PNG encoder"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("cannot create PNG encoder"));
  }
  // libpng reports errors by longjmp: nothing with a destructor may be created between here
  // and the end of the encoding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(state.error.empty() ? std::string("PNG encoding failed") : state.error);
  }
  // Any channel count other than 1 or 3 is written as RGBA.
  const int color_type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                         : channels == 3 ? PNG_COLOR_TYPE_RGB
                                         : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_write_fn(png, &state, png_append, png_flush);
  png_set_compression_level(png, Z_BEST_SPEED);
  // Every row filter is allowed, so libpng picks a filter for each row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are tightly packed, so row r starts at r * width * channels.
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  for (std::uint32_t row = 0; row < height; ++row) {
    // libpng's row parameter is a non-const pointer, hence the cast.
    png_write_row(png, const_cast<png_bytep>(pixels.data() + row * stride));
  }
  // Passing no info struct writes no chunks after the image data.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::optional<std::optional<PngBytes>> encode_render_frame(PyObject* frame) {
  using Result = std::optional<std::optional<PngBytes>>;
  // An engaged result holding an empty PNG means no frame, and no exception is set.
  if (frame == Py_None || is_sequence_of_none(frame)) return Result(std::in_place, std::nullopt);
  // numpy is imported before anything else, so a missing numpy fails even for arrays that are
  // already arrays.
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return std::nullopt;

  PyRef array;
  PyRef probe;
  // An object with both tobytes and shape, such as a numpy array, is used as it is; anything else
  // goes through numpy.array.
  int has = lookup_attribute(frame, "tobytes", probe);
  if (has < 0) return std::nullopt;
  if (has == 1) {
    has = lookup_attribute(frame, "shape", probe);
    if (has < 0) return std::nullopt;
  }
  if (has == 1) {
    array = PyRef::borrow(frame);
  } else {
    array = PyRef::steal(call_method_one_arg(numpy.get(), "array", frame));
    if (!array) return std::nullopt;
  }
  // astype must return a new array of 8-bit values; values outside 0..255 are converted by numpy's
  // own cast.
  PyRef pixels = PyRef::steal(PyObject_CallMethod(array.get(), "astype", "s", "uint8"));
  if (!pixels) return std::nullopt;
  auto shape = read_shape(pixels.get());
  if (!shape) return std::nullopt;
  PyRef bytes_object = PyRef::steal(PyObject_CallMethod(pixels.get(), "tobytes", nullptr));
  if (!bytes_object) return std::nullopt;
  // The span below reads the bytes object's buffer directly, so any other return type is refused
  // first.
  if (!PyBytes_Check(bytes_object.get())) {
    PyErr_Format(PyExc_TypeError, "tobytes() returned '%s', not bytes", _PyType_Name(Py_TYPE(bytes_object.get())));
    return std::nullopt;
  }
  // The span borrows the buffer of bytes_object, which must stay alive until encode_png returns.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes_object.get())),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_object.get())));

  std::uint64_t height = 0;
  std::uint64_t width = 0;
  unsigned channels = 0;
  std::vector<std::uint8_t> interleaved;
  const auto& dims = *shape;
  if (dims.size() == 2) {
    height = dims[0];
    width = dims[1];
    channels = 1;
  } else if (dims.size() == 3 && (dims[2] == 3 || dims[2] == 4)) {
    height = dims[0];
    width = dims[1];
    channels = static_cast<unsigned>(dims[2]);
  } else if (dims.size() == 3 && (dims[0] == 3 || dims[0] == 4)) {
    channels = static_cast<unsigned>(dims[0]);
    height = dims[1];
    width = dims[2];
    auto moved = transpose_chw_to_hwc(bytes, channels, height, width);
    if (!moved) {
      PyErr_SetString(PyExc_RuntimeError, moved.error().c_str());
      return std::nullopt;
    }
    interleaved = std::move(*moved);
    // bytes now points into interleaved, which lives until the end of this function.
    bytes = interleaved;
  } else {
    // Any other rank or channel count, such as (H, W, 2) or a 1-D array, is no frame, not an
    // error.
    return Result(std::in_place, std::nullopt);
  }
  // libpng takes 32-bit sizes, so larger dimensions are refused before the narrowing cast.
  constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  if (height > limit || width > limit) {
    PyErr_SetString(PyExc_RuntimeError, "frame dimensions exceed 32 bits");
    return std::nullopt;
  }
  auto png = encode_png(bytes, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels);
  if (!png) {
    PyErr_SetString(PyExc_RuntimeError, png.error().c_str());
    return std::nullopt;
  }
  return Result(std::in_place, std::move(*png));
}

}  // namespace tovrel::python
