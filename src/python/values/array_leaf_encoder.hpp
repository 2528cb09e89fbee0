// The element bytes of one array leaf (a Box, MultiBinary or MultiDiscrete value) from a
// Python object: a `Tensor` as it is, a buffer-protocol object read in native code, anything
// else through numpy (when allowed) or the plain sequence protocols. Interpreter lock held;
// a buffer or Tensor costs one pass over its elements and no Python call per element.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "python/lib/py_ref.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::python {

// The space's dtype as the leaf codecs read it: unspecified counts as float32.
DType leaf_dtype(const SpaceSpec& space) noexcept;

// The elements of `value` in the leaf dtype of `space`, little-endian, C order. The count is
// not compared with the space's shape here. Empty with a Python exception set on failure.
std::optional<AlignedBytes> encode_array_leaf(PyObject* value, const SpaceSpec& space, bool native);

// The scalar leaves of a nested array-like in row-major order (lists, tuples, iterables,
// objects with tolist()); a dict anywhere is a TypeError. Empty with an exception set.
std::optional<std::vector<PyRef>> flatten_array_like(PyObject* value);

}  // namespace tovrel::python
