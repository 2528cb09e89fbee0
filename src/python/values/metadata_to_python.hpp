// Metadata (contract metadata, infos, reset options) into plain Python objects: None, bool,
// int, float, str, bytes, list and dict, a map's keys in their byte order. Interpreter lock
// held; no state. Nesting is bounded by the interpreter's recursion limit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "grpc/wire/convert/metadata.hpp"

namespace tovrel::python {

// A new dict, or null with an exception set.
PyObject* metadata_to_python(const Metadata& metadata);
// A new reference, or null with an exception set.
PyObject* meta_value_to_python(const MetadataValue& value);

}  // namespace tovrel::python
