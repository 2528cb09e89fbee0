// New Python objects from native values (lists of ints, UTF-8 text, typed scalars), for the
// codecs and the space classes. Interpreter lock held. Each returns a new reference, or null
// with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "spaces/scalar.hpp"

namespace tovrel::python {

PyObject* int64_list(std::span<const std::int64_t> values);
PyObject* double_list(std::span<const double> values);
// Strict UTF-8 (text from the wire is checked UTF-8 already).
PyObject* utf8_text(std::string_view text);
// A bool, an int (unsigned under uint64) or a float, as the scalar holds.
PyObject* scalar_to_python(Scalar scalar, DType dtype);

}  // namespace tovrel::python
