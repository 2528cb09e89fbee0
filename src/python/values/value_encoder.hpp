// Python objects into the values of one space (one lane): the forms users naturally hold for
// each kind (numbers, strings, nested lists, numpy arrays and scalars, `Tensor` objects, named
// tuples, dicts) become a `ValueTree`, which is then validated against the space. Interpreter
// lock held; no state between calls. Array leaves cost one pass over their elements when they
// come as buffers or tensors (array_leaf_encoder.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "python/lib/py_ref.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::python {

// The value of `space` that `value` stands for, validated: every problem but a Box element
// outside its bounds raises ValueError "{path}: {message}". `native` keeps numpy out of the
// array leaves. Empty with a Python exception set on failure.
std::optional<ValueTree> encode_python_value(PyObject* value, const SpaceSpec& space, bool native);

// The same without the final validation (members are validated once, with the whole value).
std::optional<ValueTree> encode_python_value_raw(PyObject* value, const SpaceSpec& space,
                                                 bool native);

// The value of a Box, MultiBinary or MultiDiscrete space from `length` element bytes at
// `offset` in `storage` (the leaf dtype of the space): a Box shares the storage. ValueError
// "invalid box value: {}" when the bytes do not make a tensor of the space's shape and dtype.
std::optional<ValueTree> leaf_value_from_storage(const Storage& storage, std::uint64_t offset,
                                                 std::uint64_t length, const SpaceSpec& space);

// Validates an encoded value: false with ValueError "{path}: {message}" for every problem but
// a Box element outside its bounds.
bool check_encoded_value(const SpaceSpec& space, const ValueTree& value);

// value._asdict(), else value.tolist(), else value.item(), else the value itself (a new
// reference in every case). Null with an exception set when a probe or call raised.
PyRef python_to_plain(PyObject* value);

}  // namespace tovrel::python
