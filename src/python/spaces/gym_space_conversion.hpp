// Space specs from gym spaces (gymnasium, or gym when gymnasium is missing) and from the
// module's own `SpaceSpec`/`Space` objects, plus the small shared steps (the gym module, numpy
// dtypes). Interpreter lock held; no state. Reads only public attributes of the space.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "python/lib/py_ref.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::python {

// A copy of the SpaceSpec held by a `SpaceSpec` object, or of the `SpaceSpec` in `obj.spec` (a
// `Space`): 1 with `out` set, 0 when there is none (ordinary lookup errors are discarded), -1
// with an interrupt (KeyboardInterrupt, SystemExit) set that must reach the caller.
int extract_space_spec(PyObject* obj, std::optional<SpaceSpec>& out);

// The SpaceSpec a Python space stands for. Empty with an exception set: TypeError "Unsupported
// space type: {}", ValueError "{path}: {message}" from validation, or what the space raised.
std::optional<SpaceSpec> gym_space_to_space_spec(PyObject* space);

// `spec` (what gym_space_to_space_spec made of `space`) with each Discrete, MultiBinary and
// MultiDiscrete leaf in the integer dtype the gym space itself holds, where the contract's spec
// fixes int64 or uint8: the form in which the environment's own `contains` takes an action.
// Leaves whose space names no integer dtype (the module's own spaces among them) keep the
// spec's. False with an exception set when reading the space raised anything but an
// AttributeError.
bool adopt_gym_integer_dtypes(SpaceSpec& spec, PyObject* space);

// gymnasium, else gym; the gym import's exception when both fail.
PyRef import_gym_module();

// numpy.dtype(name) of the dtype (unspecified: float32); null with the exception set.
PyRef numpy_dtype_for(DType dtype);

// The dtype a Python dtype object names (its `name`, else its str, lower-cased); names
// outside the twelve give unspecified. Empty with an exception set when str() raised.
std::optional<DType> dtype_from_python(PyObject* dtype);

}  // namespace tovrel::python
