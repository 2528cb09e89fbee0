// `Advisory`: one immutable adapter note (message and severity), and the registration step
// that adds it and then the adapter-plan class.
#include "python/adapters/adapter_bindings.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/native_class.hpp"
#include "python/lib/py_ref.hpp"
#include "python/registration.hpp"
#include "python/spaces/gym_space_conversion.hpp"
#include "python/values/python_builders.hpp"
#include "base/unicode.hpp"

namespace tovrel::python {

namespace {

using AdvisoryObject = NativeObject<adapters::Advisory>;

// A reference into the Python object's native storage, valid only while `self` is alive.
const adapters::Advisory& self_advisory(PyObject* self) { return native_value<adapters::Advisory>(self); }

PyObject* get_severity(PyObject* self, void*) {
  return guarded([&] { return utf8_text(adapters::severity_name(self_advisory(self).severity)); });
}

PyObject* get_message(PyObject* self, void*) {
  return guarded([&] { return utf8_text(self_advisory(self).message); });
}

// `str()` yields only the message; `repr()` below quotes both fields, giving `Advisory(severity=…,
// message=…)`.
PyObject* advisory_str(PyObject* self) {
  return guarded([&] { return utf8_text(self_advisory(self).message); });
}

PyObject* advisory_repr(PyObject* self) {
  return guarded([&] {
    const adapters::Advisory& advisory = self_advisory(self);
    return utf8_text("Advisory(severity=" + unicode::quoted(adapters::severity_name(advisory.severity)) +
                     ", message=" + unicode::quoted(advisory.message) + ")");
  });
}

// No setters are given, so both properties are read-only; the null entry ends the table.
PyGetSetDef advisory_properties[] = {
    {"severity", get_severity, nullptr, const_cast<char*>("The severity tier: `\"info\"` or `\"caution\"`."), nullptr},
    {"message", get_message, nullptr, const_cast<char*>("The human-readable note."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot advisory_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<adapters::Advisory>)},
    {Py_tp_doc,
     const_cast<char*>("One non-fatal adapter advisory: a message plus a severity tier.\n\n"
                       "`severity` is `\"info\"` for benign hints (an authoring nudge, an\n"
                       "explicitly-requested lossy step) and `\"caution\"` when the adapter\n"
                       "substituted or fabricated model-visible data (a role-rebound camera, a\n"
                       "zero-filled frame) \u2014 the tier an eval harness may want to hard-fail on.\n"
                       "`str(advisory)` is the message.")},
    {Py_tp_str, reinterpret_cast<void*>(advisory_str)},
    {Py_tp_repr, reinterpret_cast<void*>(advisory_repr)},
    {Py_tp_getset, advisory_properties},
    {0, nullptr},
};

// Not constructible from Python: `Advisory` objects in this file come only from `wrap_advisory`.
PyType_Spec advisory_spec =
    native_class_spec<adapters::Advisory>("tovrel._tovrel.Advisory", advisory_slots, Constructible::No);
ClassCell advisory_cell(&advisory_spec);

}  // namespace

// Takes the advisory by value and moves it into the new Python object.
PyObject* wrap_advisory(adapters::Advisory advisory) { return wrap_native(advisory_cell, std::move(advisory)); }

// Wraps a copy of each advisory in order; an empty span yields an empty list, and any failure
// returns null with the exception set.
PyObject* advisory_list(std::span<const adapters::Advisory> advisories) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const adapters::Advisory& advisory : advisories) {
    PyRef item = PyRef::steal(wrap_advisory(advisory));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

std::optional<adapters::SpaceView> space_view_argument(PyObject* space) {
  // Two steps: the gym space becomes a space spec, then a `SpaceView`; if the first step fails,
  // the result is empty and `adapters_resolve_entry` returns null directly.
  auto spec = gym_space_to_space_spec(space);
  if (!spec) return std::nullopt;
  return adapters::SpaceView::from_space_spec(*spec);
}

int register_adapter_classes(PyObject* module) {
  // `Advisory` is registered before the plan class, and the first failure stops registration with
  // -1.
  if (add_class(module, advisory_cell) < 0) return -1;
  return register_adapter_plan_class(module);
}

}  // namespace tovrel::python
