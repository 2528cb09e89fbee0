/*
 * Defines the Python `SpaceSpec` type, whose instances each own one native SpaceSpec and expose
 * its kind, shape and dtype as read-only properties, plus methods that turn it into a details
 * dict, a full dict, a new `Space` or a gym space. space_spec_details visits the spec's kind
 * variant and fills one dict with that kind's fields. space_spec_to_dict wraps those details with
 * kind, shape and dtype, and passes members_as_objects false, so Dict and Tuple members recurse
 * into plain dicts. `_details` passes true, so members come back as new `SpaceSpec` objects. Every
 * builder returns an object, or null with a Python exception set.
 */
#include "python/spaces/space_spec_object.hpp"

#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/py_ref.hpp"
#include "python/registration.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/spaces/space_object.hpp"
#include "python/spaces/space_spec_to_gym.hpp"
#include "python/values/python_builders.hpp"
#include "python/values/python_protocols.hpp"

namespace tovrel::python {
namespace {

// Every getter and method below reaches the wrapped native spec through this, with no type check
// of its own.
const SpaceSpec& self_spec(PyObject* self) { return native_value<SpaceSpec>(self); }

// Takes ownership of `value`, a fresh reference from a builder call, so once the dict holds its
// own reference this one is dropped; a null `value` means the builder already raised, and -1
// passes that on without touching the dict.
int set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return -1;
  return PyDict_SetItemString(dict, key, owned.get());
}

PyObject* text_object(std::string_view text) { return utf8_text(text); }

// Typed bounds as a list of their scalars (ValueError with the scalar error's text).
PyObject* typed_bound_list(const std::vector<std::uint8_t>& bytes, DType dtype) {
  // The bytes are read as scalars of `dtype`, so the bounds are shown in the spec's own element
  // type rather than as doubles.
  auto scalars = decode_scalars(bytes, dtype);
  if (!scalars) return raise(PyExc_ValueError, scalars.error().to_string());
  // PyList_SET_ITEM steals each item into a slot; if a conversion fails midway, the partly filled
  // list is released, and list deallocation tolerates its still-empty slots.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(scalars->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < scalars->size(); ++i) {
    PyObject* item = scalar_to_python((*scalars)[i], dtype);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Always writes "bounds_kind", as None when the box has no bounds, then adds low and high in the
// form of the bounds arm: floats for uniform, float lists for elementwise, and for any other arm
// besides unbounded, scalar lists decoded with the spec's dtype. Returns false with the Python
// error set.
bool box_details(PyObject* dict, const SpaceSpec& spec, const BoxKind& box) {
  // PyDict_SetItemString does not steal, so the borrowed Py_None goes in directly rather than
  // through set_item.
  if (!box.bounds) return PyDict_SetItemString(dict, "bounds_kind", Py_None) == 0;
  if (set_item(dict, "bounds_kind", text_object(box_bounds_arm_name(*box.bounds))) < 0) return false;
  return std::visit(
      [&](const auto& bounds) -> bool {
        using Bounds = std::decay_t<decltype(bounds)>;
        if constexpr (std::is_same_v<Bounds, UnboundedBounds>) {
          return true;
        } else if constexpr (std::is_same_v<Bounds, UniformBounds>) {
          return set_item(dict, "low", PyFloat_FromDouble(bounds.low)) == 0 &&
                 set_item(dict, "high", PyFloat_FromDouble(bounds.high)) == 0;
        } else if constexpr (std::is_same_v<Bounds, ElementwiseBounds>) {
          return set_item(dict, "low", double_list(bounds.low)) == 0 &&
                 set_item(dict, "high", double_list(bounds.high)) == 0;
        } else {
          return set_item(dict, "low", typed_bound_list(bounds.low, spec.dtype)) == 0 &&
                 set_item(dict, "high", typed_bound_list(bounds.high, spec.dtype)) == 0;
        }
      },
      *box.bounds);
}

// True gives a new `SpaceSpec` owning a clone of the member; false gives the member's full dict,
// recursing through space_spec_to_dict.
PyObject* member_object(const SpaceSpec& member, bool as_object) {
  return as_object ? wrap_space_spec(member.clone()) : space_spec_to_dict(member);
}

// Splits the flat nvec of a two-dimensional MultiDiscrete into rows of shape[1] entries; for
// example, shape [2, 3] with nvec [2,2,2,3,3,3] gives [[2,2,2],[3,3,3]]. The caller must ensure
// shape has at least two entries; a column count below 1 yields an empty list.
PyObject* nvec_rows(const SpaceSpec& spec, const std::vector<std::int64_t>& nvec) {
  const std::int64_t columns = spec.shape[1];
  PyRef rows = PyRef::steal(PyList_New(0));
  if (!rows || columns < 1) return rows.release();
  const auto width = static_cast<std::size_t>(columns);
  for (std::size_t start = 0; start < nvec.size(); start += width) {
    // Clamps the last row to what is left, so 7 values at width 3 give rows of 3, 3 and 1.
    const std::size_t length = std::min(width, nvec.size() - start);
    PyRef row = PyRef::steal(int64_list(std::span(nvec).subspan(start, length)));
    if (!row || PyList_Append(rows.get(), row.get()) < 0) return nullptr;
  }
  return rows.release();
}

// ---- members -----------------------------------------------------------------------------

PyObject* get_kind(PyObject* self, void*) { return utf8_text(space_kind_name(self_spec(self))); }
PyObject* get_shape(PyObject* self, void*) { return int64_list(self_spec(self).shape); }
PyObject* get_dtype(PyObject* self, void*) { return utf8_text(space_dtype_name(self_spec(self))); }

// Unlike `_to_dict`, this passes true, so Dict and Tuple members are returned as `SpaceSpec`
// objects.
PyObject* details(PyObject* self, PyObject*) {
  return guarded([&] { return space_spec_details(self_spec(self), true); });
}

PyObject* to_dict(PyObject* self, PyObject*) {
  return guarded([&] { return space_spec_to_dict(self_spec(self)); });
}

PyObject* to_space(PyObject* self, PyObject*) {
  // Each call clones the spec and seeds the new `Space` with its own value from fresh_random_seed.
  return guarded([&] { return wrap_space(self_spec(self).clone(), fresh_random_seed()); });
}

PyObject* to_gym_space(PyObject* self, PyObject*) {
  return guarded([&] { return space_spec_to_gym_space(self_spec(self)); });
}

PyObject* spec_repr(PyObject* self) {
  return guarded([&] { return utf8_text(self_spec(self).to_string()); });
}

// Null setters make all three properties read-only.
PyGetSetDef spec_properties[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each docstring starts with the "name($self)\n--\n\n" form, which CPython reads as a text
// signature for introspection.
PyMethodDef spec_methods[] = {
    {"_details", details, METH_NOARGS, "_details($self)\n--\n\n"},
    {"_to_dict", to_dict, METH_NOARGS, "_to_dict($self)\n--\n\n"},
    {"to_space", to_space, METH_NOARGS, "to_space($self)\n--\n\n"
     "A new `Space` of this spec, its sampler given a random seed (see `Space.seed`)."},
    {"to_gym_space", to_gym_space, METH_NOARGS, "to_gym_space($self)\n--\n\n"
     "The equivalent gymnasium space (a new object). Raises ImportError when neither\n"
     "gymnasium nor gym can be imported."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot spec_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<SpaceSpec>)},
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_repr, reinterpret_cast<void*>(spec_repr)},
    {Py_tp_getset, spec_properties},
    {Py_tp_methods, spec_methods},
    {0, nullptr},
};

PyType_Spec spec_spec =
    native_class_spec<SpaceSpec>("tovrel._tovrel.SpaceSpec", spec_slots, Constructible::No);
// The single type cell shared by wrap_space_spec, downcast_space_spec, as_space_spec and
// register_space_classes.
ClassCell spec_cell(&spec_spec);

}  // namespace

ClassCell& space_spec_class() { return spec_cell; }

PyObject* wrap_space_spec(SpaceSpec spec) { return wrap_native(spec_cell, std::move(spec)); }

const SpaceSpec* downcast_space_spec(PyObject* object) {
  return downcast_native<SpaceSpec>(spec_cell, object);
}

// When the type object is unavailable, any pending error is cleared so this never raises;
// PyObject_TypeCheck also accepts subclasses.
const SpaceSpec* as_space_spec(PyObject* object) {
  PyTypeObject* type = spec_cell.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return object != nullptr && PyObject_TypeCheck(object, type) ? &native_value<SpaceSpec>(object)
                                                               : nullptr;
}

// index() picks the name, so this table must follow the order of the kind variant's alternatives;
// reordering or adding an alternative without updating it gives the wrong name or reads past the
// end.
std::string_view space_kind_name(const SpaceSpec& spec) noexcept {
  if (!spec.kind) return "unknown";
  static constexpr std::string_view names[] = {"box",  "discrete", "multi_binary", "multi_discrete",
                                               "text", "dict",     "tuple"};
  return names[spec.kind->index()];
}

std::string_view space_dtype_name(const SpaceSpec& spec) noexcept {
  return spec.dtype.is_specified() ? spec.dtype.name() : std::string_view("float32");
}

PyObject* space_spec_details(const SpaceSpec& spec, bool members_as_objects) {
  if (!spec.kind) return raise(PyExc_ValueError, "space spec is missing");
  // Paired with the leave_nested_value below: failures inside the visitor only set ok to false
  // instead of returning, so the pair stays balanced.
  if (!enter_nested_value(0, " while describing a space spec")) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  bool ok = static_cast<bool>(dict);
  if (ok) {
    ok = std::visit(
        [&](const auto& kind) -> bool {
          using Kind = std::decay_t<decltype(kind)>;
          PyObject* d = dict.get();
          if constexpr (std::is_same_v<Kind, BoxKind>) {
            return box_details(d, spec, kind);
          } else if constexpr (std::is_same_v<Kind, DiscreteKind>) {
            return set_item(d, "n", PyLong_FromLongLong(kind.n)) == 0 &&
                   set_item(d, "start", PyLong_FromLongLong(kind.start)) == 0;
          } else if constexpr (std::is_same_v<Kind, MultiBinaryKind>) {
            // Shape [4] gives "size": 4, while shape [2, 3] gives "dims": [2, 3].
            if (spec.shape.size() == 1) return set_item(d, "size", PyLong_FromLongLong(spec.shape[0])) == 0;
            return set_item(d, "dims", int64_list(spec.shape)) == 0;
          } else if constexpr (std::is_same_v<Kind, MultiDiscreteKind>) {
            // Only a two-dimensional shape gets nested rows; any other shape lists nvec flat.
            if (spec.shape.size() == 2) return set_item(d, "nvec", nvec_rows(spec, kind.nvec)) == 0;
            return set_item(d, "nvec", int64_list(kind.nvec)) == 0;
          } else if constexpr (std::is_same_v<Kind, TextKind>) {
            return set_item(d, "min_length", PyLong_FromLongLong(kind.min_length)) == 0 &&
                   set_item(d, "max_length", PyLong_FromLongLong(kind.max_length)) == 0 &&
                   set_item(d, "charset", utf8_text(kind.charset)) == 0;
          } else if constexpr (std::is_same_v<Kind, DictKind>) {
            PyRef members = PyRef::steal(PyDict_New());
            if (!members) return false;
            // Only the first min(keys, spaces) pairs are listed, so unmatched keys or spaces are
            // dropped here, whereas the gym conversion raises on that mismatch.
            const std::size_t pairs = std::min(kind.keys.size(), kind.spaces.size());
            for (std::size_t i = 0; i < pairs; ++i) {
              PyRef key = PyRef::steal(utf8_text(kind.keys[i]));
              // The member is built only when the key exists, so one null check covers both
              // failures.
              PyRef member = key ? PyRef::steal(member_object(kind.spaces[i], members_as_objects))
                                 : PyRef();
              if (!member || PyDict_SetItem(members.get(), key.get(), member.get()) < 0) return false;
            }
            return PyDict_SetItemString(d, "spaces", members.get()) == 0;
          } else {
            PyRef members = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(kind.spaces.size())));
            if (!members) return false;
            for (std::size_t i = 0; i < kind.spaces.size(); ++i) {
              PyObject* member = member_object(kind.spaces[i], members_as_objects);
              if (member == nullptr) return false;
              PyList_SET_ITEM(members.get(), static_cast<Py_ssize_t>(i), member);
            }
            return PyDict_SetItemString(d, "spaces", members.get()) == 0;
          }
        },
        *spec.kind);
  }
  leave_nested_value();
  return ok ? dict.release() : nullptr;
}

// The details are built with members as dicts, so the whole result is nested plain dicts, never
// `SpaceSpec` objects; the || chain stops at the first builder that fails.
PyObject* space_spec_to_dict(const SpaceSpec& spec) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (set_item(dict.get(), "kind", utf8_text(space_kind_name(spec))) < 0 ||
      set_item(dict.get(), "shape", int64_list(spec.shape)) < 0 ||
      set_item(dict.get(), "dtype", utf8_text(space_dtype_name(spec))) < 0 ||
      set_item(dict.get(), "details", space_spec_details(spec, false)) < 0) {
    return nullptr;
  }
  return dict.release();
}

// Registers in a fixed order and stops at the first failure, leaving any classes already added on
// the module.
int register_space_classes(PyObject* module) {
  if (add_class(module, spec_cell) < 0) return -1;
  if (add_class(module, env_contract_class()) < 0) return -1;
  return add_class(module, space_class());
}

}  // namespace tovrel::python
