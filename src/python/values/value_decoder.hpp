// Values of one space (one lane) into Python objects: Discrete as int, Text as str, Dict as a
// dict in the space's key order, Tuple as a tuple; array leaves as the chosen `LeafDecoder`
// makes them. `TensorLeafDecoder` hands a Box over without copying its elements (the Python
// `Tensor` shares the value's storage). Interpreter lock held; no state between calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>

#include "spaces/spaces.hpp"

namespace tovrel::python {

// Turns the value of a Box, MultiBinary or MultiDiscrete space into a Python object.
class LeafDecoder {
 public:
  virtual ~LeafDecoder() = default;
  // A new reference, or null with an exception set.
  virtual PyObject* decode_leaf(const ValueTree& value, const SpaceSpec& space) const = 0;
};

// `Tensor` objects: a Box shares its storage, MultiBinary and MultiDiscrete are written as
// elements of the space's dtype (unspecified: float32) in a tensor of the space's shape.
class TensorLeafDecoder final : public LeafDecoder {
 public:
  PyObject* decode_leaf(const ValueTree& value, const SpaceSpec& space) const override;
};

// Read-only numpy arrays (a Python scalar for a one-element space of rank 0), or `Tensor`
// objects when `native` is set or numpy cannot be imported (see leaf_bytes_to_python).
class NumpyLeafDecoder final : public LeafDecoder {
 public:
  explicit NumpyLeafDecoder(bool native) : native_(native) {}
  PyObject* decode_leaf(const ValueTree& value, const SpaceSpec& space) const override;

 private:
  bool native_;
};

// A new reference, or null with a Python exception set: TypeError "space/value kind
// mismatch", KeyError "missing Tovrel dict key '{}'", ValueError "tuple arity mismatch:
// expected {}, got {}", or what the leaf decoder raises.
PyObject* decode_value_to_python(const ValueTree& value, const SpaceSpec& space,
                                 const LeafDecoder& leaves);

// The number of elements of a Discrete (1), MultiBinary or MultiDiscrete value; nothing for
// another kind.
std::optional<std::size_t> integer_element_count(const ValueTree& value) noexcept;

// The elements of a Discrete, MultiBinary (0 or 1) or MultiDiscrete value as scalars of the
// specified `dtype` at `out`, which holds exactly count × item size bytes. A narrower integer
// dtype keeps the low bits: callers hand values already checked against a space whose
// entries fit that dtype. False, with nothing written, for another kind or size.
bool write_integer_elements(const ValueTree& value, DType dtype, std::span<std::uint8_t> out) noexcept;

// Element bytes of the space's dtype as numpy (when numpy_available(native)) or as `Tensor`
// objects: the space's shape when the count matches it, a leading batch axis when the count
// is a multiple of it, a flat array otherwise. `owner`, when given, is a buffer exporter
// whose bytes are exactly `data` (a contiguous `Tensor`): numpy then views it in place
// instead of copying the bytes.
PyObject* leaf_bytes_to_python(std::span<const std::uint8_t> data, const SpaceSpec& space,
                               bool native, PyObject* owner = nullptr);

}  // namespace tovrel::python
