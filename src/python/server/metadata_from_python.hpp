// Python dicts into metadata maps (environment metadata, reset and step infos, reset
// options), strict about types: a value with no metadata form is a TypeError that points at
// tovrel.sanitize_metadata. Interpreter lock held; copies every text and byte string.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "grpc/wire/convert/metadata.hpp"

namespace tovrel::python {

// Empty with a Python exception set on failure.
std::optional<Metadata> metadata_from_python(PyObject* object);
std::optional<MetadataValue> meta_value_from_python(PyObject* object);

}  // namespace tovrel::python
