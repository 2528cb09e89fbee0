// The element types of the buffer protocol: the struct-module format a `Tensor` exports for
// its dtype, and the dtype a foreign buffer's format declares. Pure functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "spaces/spaces.hpp"

namespace tovrel::python {

// The one-character format of `dtype` ("?" for bool, "q" for int64, ...).
char buffer_format_char(DType dtype);

// The element type a format names in native or little-endian order ("l", "q", "<q", "=l"
// are all int64 here); nullopt for every other format and for big-endian order. A buffer
// without a format holds unsigned bytes. The item size decides where the letter does not
// ("l" is 8 bytes natively, 4 under a standard-size prefix).
std::optional<DType> dtype_from_buffer_format(const char* format, Py_ssize_t itemsize);

// Whether a buffer holds untyped bytes: no format, or "B", "b" or "c" under any byte order.
bool is_plain_byte_format(const char* format);

}  // namespace tovrel::python
