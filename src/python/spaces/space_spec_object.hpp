// The `SpaceSpec` Python class: a read-only view of one space specification (kind, shape,
// dtype, details), convertible to a `Space`, a gym space or plain dicts; and the helpers
// other bindings use to make and recognise such objects. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "python/lib/native_class.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::python {

ClassCell& space_spec_class();

// A new `SpaceSpec` instance owning `spec`; null with an exception set.
PyObject* wrap_space_spec(SpaceSpec spec);
// The SpaceSpec inside a `SpaceSpec` instance; null with TypeError "expected SpaceSpec, got ...".
const SpaceSpec* downcast_space_spec(PyObject* object);
// The SpaceSpec when `object` is a `SpaceSpec` instance, else null; never raises.
const SpaceSpec* as_space_spec(PyObject* object);

// "box", "discrete", "multi_binary", "multi_discrete", "text", "dict", "tuple"; "unknown"
// for a spec without kind.
std::string_view space_kind_name(const SpaceSpec& spec) noexcept;
// The dtype as Python sees it: unspecified reads as "float32".
std::string_view space_dtype_name(const SpaceSpec& spec) noexcept;

// The details dict of one spec; members of Dict and Tuple as `SpaceSpec` objects or as
// space_spec_to_dict dicts. ValueError "space spec is missing" for a spec without kind.
PyObject* space_spec_details(const SpaceSpec& spec, bool members_as_objects);
// {"kind", "shape", "dtype", "details"} with members as dicts, recursively.
PyObject* space_spec_to_dict(const SpaceSpec& spec);

}  // namespace tovrel::python
