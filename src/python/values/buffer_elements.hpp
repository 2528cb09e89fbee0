// Array leaves read straight from the buffer protocol (numpy arrays, memoryviews, array.array):
// the elements are converted in native code with the results and refusals that the
// per-element roads give, so a large array never costs one Python call per element.
// Interpreter lock held (the export belongs to the interpreter); no state between calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <span>

#include "python/lib/errors.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::python {

// Strided elements of one element type: a whole export, or one row of its leading axis.
struct ElementView {
  const std::uint8_t* data = nullptr;
  std::span<const Py_ssize_t> shape;    // empty for a single element
  std::span<const Py_ssize_t> strides;  // in bytes, one per dimension; may be negative
  DType dtype;
  std::uint64_t count = 0;  // the product of `shape`

  bool is_c_contiguous() const noexcept;
  // Row `index` of the leading axis (the caller checks index < shape[0]).
  ElementView row(std::size_t index) const noexcept;
};

// A read-only strided export of one object, released on destruction.
class BufferExport {
 public:
  BufferExport() = default;
  ~BufferExport();
  BufferExport(const BufferExport&) = delete;
  BufferExport& operator=(const BufferExport&) = delete;

  // 1: exported with one of the twelve element types in little-endian order; 0: the object
  // offers no usable export (no buffer protocol, another element type or byte order,
  // suboffsets) and no exception is set; -1: an exception that must reach the caller is set.
  int acquire(PyObject* object);

  // Valid while this export is held (after acquire returned 1).
  const ElementView& elements() const noexcept { return elements_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  ElementView elements_;
};

// How elements of another type than the target are treated: as numpy's casting with
// whole-array checks of integrality and range, or as the interpreter's per-scalar conversions
// (an int for integer targets, a float for floating ones).
enum class ElementRoad : unsigned char { Numpy, Plain };

// Every element of `source`, in C order, converted to `target` (specified) and written to
// `out`, which holds count x item size bytes. An element the road refuses gives the
// exception the per-element conversion would raise, and `out` is then unspecified.
std::expected<void, PendingError> convert_buffer_elements(const ElementView& source, DType target,
                                                          ElementRoad road,
                                                          std::span<std::uint8_t> out);

}  // namespace tovrel::python
