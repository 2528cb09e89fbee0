// What the adapter bindings share: `Advisory` objects, spaces as adapter space views, and
// the seams the adapter-plan binding fills. register_adapter_classes adds `Advisory`, then
// calls register_adapter_plan_class; register_adapter_functions adds adapters_resolve, whose
// body is adapters_resolve_entry. Both seams are hidden, so leaving the adapter-plan binding
// out of the link fails the build. Interpreter lock held throughout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>

#include "adapters/join/space_view.hpp"
#include "adapters/plan/adapter_plan.hpp"
#include "adapters/spec/advisory.hpp"
#include "python/lib/py_ref.hpp"
#include "python/values/python_builders.hpp"

namespace tovrel::python {

// Defined by the AdapterPlan binding: adds the class (0, or -1 with an exception set).
extern int register_adapter_plan_class(PyObject* module) __attribute__((visibility("hidden")));
// Defined by the AdapterPlan binding: the body of adapters_resolve(env_tags_json,
// observation_space, action_space, model_spec_json), a fast call with keywords.
extern PyObject* adapters_resolve_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) __attribute__((visibility("hidden")));

// The plan an `AdapterPlan` object holds (immutable, shared); null, with no exception set,
// when `object` is not an `AdapterPlan`.
std::shared_ptr<const adapters::AdapterPlan> adapter_plan_of(PyObject* object);

// A new `Advisory` object; null with an exception set.
PyObject* wrap_advisory(adapters::Advisory advisory);
// A new list of new `Advisory` objects, in order.
PyObject* advisory_list(std::span<const adapters::Advisory> advisories);

// A new list of str, one per text in order; null with an exception set. Used by the
// AdapterPlan binding (referenced and history keys) and the adapter constants (vocabularies).
template <std::ranges::input_range Texts>
PyObject* text_list(const Texts& texts) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::string_view text : texts) {
    PyRef item = PyRef::steal(utf8_text(text));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// The adapter view of a space argument (a SpaceSpec, a Space, a gymnasium or gym space);
// empty with the conversion's exception set (TypeError "Unsupported space type: ...").
std::optional<adapters::SpaceView> space_view_argument(PyObject* space);

}  // namespace tovrel::python
