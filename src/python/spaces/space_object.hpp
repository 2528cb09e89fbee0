// The `Space` Python class: a space spec with its own seeded generator, for seeding,
// sampling and containment tests. The generator is held exclusively by `seed` and `sample`
// (an overlapping use raises instead of racing). Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "python/lib/native_class.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::python {

ClassCell& space_class();

// A new `Space` over `spec`, its generator seeded from `seed`.
PyObject* wrap_space(SpaceSpec spec, std::uint64_t seed);

// A fresh 64-bit value from this thread's generator, seeded once from the operating system.
std::uint64_t fresh_random_seed();

}  // namespace tovrel::python
