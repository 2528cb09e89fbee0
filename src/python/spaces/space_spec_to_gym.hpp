// Space specs to gym spaces (gymnasium, or gym when gymnasium is missing), Box bounds rebuilt
// as numpy arrays: the inverse of gym_space_conversion.hpp as far as gym's classes allow.
// Interpreter lock held; no state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "spaces/spaces.hpp"

namespace tovrel::python {

// The default charset of a Text spec whose charset is empty (Python's string.printable).
extern const char kDefaultTextCharset[];

// A new gym space, or null with an exception set: ValueError "spec missing", "missing
// bounds", "DictSpec.keys/spaces length mismatch", or what gym and numpy raise.
PyObject* space_spec_to_gym_space(const SpaceSpec& spec);

}  // namespace tovrel::python
