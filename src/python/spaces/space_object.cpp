/*
 * Implements the Python `Space` class over a SpaceState that pairs a SpaceSpec with its sampling
 * generator and a borrow flag. `seed` and `sample` each take an ExclusiveBorrow on the flag before
 * touching the generator, so an overlapping use fails with an exception rather than interleaving
 * draws. `contains` encodes the Python value against the spec and then checks it, turning an
 * ordinary encoding failure into False. The properties and repr only read the spec, and `spec`
 * hands out a clone rather than this object's own spec. Objects come only from wrap_space, since
 * the class is registered as not constructible from Python.
 */
#include "python/spaces/space_object.hpp"

#include <random>

#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/py_ref.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/values/python_builders.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"
#include "spaces/sample/sample_space.hpp"

namespace tovrel::python {
namespace {

// Native payload of each Space: no shown method changes spec after construction, while rng is
// replaced by seed and advanced by sample, both only while generator is held exclusively.
struct SpaceState {
  SpaceSpec spec;
  SampleRng rng;
  BorrowFlag generator;
};

SpaceState& self_state(PyObject* self) { return native_value<SpaceState>(self); }

PyObject* get_spec(PyObject* self, void*) {
  return guarded([&] { return wrap_space_spec(self_state(self).spec.clone()); });
}
PyObject* get_kind(PyObject* self, void*) { return utf8_text(space_kind_name(self_state(self).spec)); }
PyObject* get_shape(PyObject* self, void*) { return int64_list(self_state(self).spec.shape); }
PyObject* get_dtype(PyObject* self, void*) {
  return utf8_text(space_dtype_name(self_state(self).spec));
}

// One optional argument; when it is left out, `given` stays empty and a seed is drawn from
// fresh_random_seed.
constexpr Signature<1> kSeed{"Space.seed", {{{"seed", Default}}}};

PyObject* seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kSeed, args, nargs, kwnames, values)) return nullptr;
    std::optional<std::uint64_t> given;
    if (!convert_argument(values[0], "seed", given)) return nullptr;
    // The seed actually used is returned, so a caller who passed nothing can replay the same
    // samples later by reseeding with that value.
    const std::uint64_t value = given ? *given : fresh_random_seed();
    SpaceState& state = self_state(self);
    // When the generator is already held, borrow.ok() is false and the call returns null before
    // the rng is replaced.
    ExclusiveBorrow borrow(state.generator);
    if (!borrow.ok()) return nullptr;
    state.rng = SampleRng::from_seed(value);
    return PyLong_FromUnsignedLongLong(value);
  });
}

PyObject* sample(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SpaceState& state = self_state(self);
    ExclusiveBorrow borrow(state.generator);
    if (!borrow.ok()) return nullptr;
    // Sampling advances state.rng; when no value can be produced for the spec, the error's text is
    // raised as ValueError.
    auto value = sample_space(state.spec, state.rng);
    if (!value) return raise(PyExc_ValueError, value.error().to_string());
    return decode_value_to_python(*value, state.spec, TensorLeafDecoder());
  });
}

constexpr Signature<1> kContains{"Space.contains", {{{"value"}}}};

PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kContains, args, nargs, kwnames, values)) return nullptr;
    const SpaceSpec& spec = self_state(self).spec;
    auto encoded = encode_python_value(values[0], spec, true);
    if (!encoded) {
      // A value that does not fit is an answer, not an error; an interrupt still propagates.
      if (!clear_ordinary_error()) return nullptr;
      Py_RETURN_FALSE;
    }
    // Encoding only establishes that the value has the spec's form; check_value then tests it
    // against the spec before the answer is returned as a bool.
    return PyBool_FromLong(check_value(spec, *encoded).is_valid() ? 1 : 0);
  });
}

PyObject* space_repr(PyObject* self) {
  return guarded([&] { return utf8_text(self_state(self).spec.to_string()); });
}

PyGetSetDef space_properties[] = {
    {"spec", get_spec, nullptr, nullptr, nullptr},
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef space_methods[] = {
    {"seed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(seed)),
     METH_FASTCALL | METH_KEYWORDS, "seed($self, seed=None)\n--\n\n"
     "Reseeds the sampler with `seed` (an int from 0 to 2**64-1; None: a random one) and returns\n"
     "the seed used. The same seed gives the same samples."},
    {"sample", sample, METH_NOARGS, "sample($self)\n--\n\n"
     "A random value of the space: Box, MultiBinary and MultiDiscrete as `Tensor`s, Discrete as\n"
     "int, Text as str, Dict as dict, Tuple as tuple."},
    {"contains", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(contains)),
     METH_FASTCALL | METH_KEYWORDS, "contains($self, value)\n--\n\n"
     "True when `value` lies in the space (shape, element type, bounds), else False; a value that\n"
     "cannot be read as one of the space's values gives False rather than an error."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot space_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<SpaceState>)},
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_repr, reinterpret_cast<void*>(space_repr)},
    {Py_tp_getset, space_properties},
    {Py_tp_methods, space_methods},
    {0, nullptr},
};

// Constructible::No leaves wrap_space as the only way to make an instance, so every Space starts
// with a spec and a seeded generator.
PyType_Spec space_spec =
    native_class_spec<SpaceState>("tovrel._tovrel.Space", space_slots, Constructible::No);
ClassCell space_cell(&space_spec);

}  // namespace

ClassCell& space_class() { return space_cell; }

// The borrow flag starts value-initialised, so a new Space's generator is not held.
PyObject* wrap_space(SpaceSpec spec, std::uint64_t seed) {
  return wrap_native(space_cell, SpaceState{std::move(spec), SampleRng::from_seed(seed), {}});
}

// Each thread owns its own generator, seeded once on first use from four random_device draws mixed
// through seed_seq; later calls only advance it, so threads never share generator state.
std::uint64_t fresh_random_seed() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seeds{device(), device(), device(), device()};
    return std::mt19937_64(seeds);
  }();
  return generator();
}

}  // namespace tovrel::python
