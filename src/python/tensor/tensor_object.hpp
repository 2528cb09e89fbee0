// The `Tensor` class of the module: a read-only Python face of one native `tovrel::Tensor`,
// shared with numpy through the buffer protocol and with other libraries through DLPack.
// Instances are immutable, so they need no borrow flag. Call under the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "python/lib/native_class.hpp"
#include "spaces/tensor/tensor.hpp"

namespace tovrel::python {

ClassCell& tensor_class();

// A new `Tensor` instance holding `tensor` (its storage is shared, not copied).
PyObject* wrap_tensor(Tensor tensor);
// The native tensor of a `Tensor` instance; null with TypeError "expected Tensor, got ..."
// for anything else (None included).
const Tensor* downcast_tensor(PyObject* object);
// True when `object` is a `Tensor` instance; never raises.
bool is_tensor(PyObject* object);

// A tensor over a fresh aligned copy of `bytes` (C order). Empty with a Python exception set:
// ValueError "unsupported tensor dtype {}", "tensor byte length mismatch: ...", "negative
// dimension {} in shape"; OverflowError "tensor element count overflow".
std::optional<Tensor> build_tensor(std::span<const std::uint8_t> bytes, std::span<const std::int64_t> shape,
                                   std::string_view dtype_name);
// build_tensor, then wrap_tensor. The caller keeps its bytes.
PyObject* tensor_object_from_bytes(std::span<const std::uint8_t> bytes, std::span<const std::int64_t> shape,
                                   std::string_view dtype_name);
// "float32" ... "bool"; the unspecified code and unknown codes read as "float32".
std::string_view dtype_name(std::uint8_t code);

// Raises the Python exception a tensor error stands for (ValueError with its text, or
// OverflowError "tensor element count overflow"). Returns null.
std::nullptr_t raise_tensor_error(const TensorError& error);

}  // namespace tovrel::python
