// `AdapterPlan`: a resolved adapter plan held by Python, with one frame history (episode key
// "") behind its own lock; and the body of `adapters_resolve`. Methods run under the
// interpreter lock, which none of them releases; the history lock only guards the core
// call, never a conversion of Python objects.
#include <memory>
#include <mutex>

#include "adapters/apply/action_application.hpp"
#include "adapters/apply/observation_transform.hpp"
#include "adapters/plan/plan_queries.hpp"
#include "adapters/plan/resolve.hpp"
#include "python/adapters/adapter_arguments.hpp"
#include "python/adapters/adapter_bindings.hpp"
#include "python/adapters/adapter_values.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/native_class.hpp"
#include "python/lib/py_ref.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/python_builders.hpp"

namespace tovrel::python {
namespace {

// The frame history and its lock; poisoned when a call failed unexpectedly while holding it,
// after which the history is never touched again.
struct HistoryState {
  // Serialises access to `history` across threads; `with_history` takes it only around the core
  // call, never around Python object conversion.
  std::mutex lock;
  bool poisoned = false;
  // The single frame history shared by every transform call on this plan, always under episode key
  // "".
  adapters::FrameHistory history;
};

// The plan is shared and const, so `adapter_plan_of` can hand it out beyond this object's life;
// the history sits behind a `unique_ptr` because `std::mutex` cannot be moved, which keeps
// `PlanHandle` movable into `wrap_native`.
struct PlanHandle {
  std::shared_ptr<const adapters::AdapterPlan> plan;
  std::unique_ptr<HistoryState> state;
};

using PlanObject = NativeObject<PlanHandle>;

// A reference into the Python object's native storage, valid only while `self` is alive.
const PlanHandle& handle(PyObject* self) { return native_value<PlanHandle>(self); }

// Runs `body` on the frame history under its lock. A C++ exception escaping the body (a
// broken invariant) poisons the history and propagates to the entry guard.
template <typename Body>
auto with_history(PyObject* self, Body&& body) -> decltype(body(std::declval<adapters::FrameHistory&>())) {
  // The return type follows `body`, so the same helper serves calls returning an `expected`
  // payload, an `expected<void>` or nothing at all.
  HistoryState& state = *handle(self).state;
  std::lock_guard guard(state.lock);
  // Once poisoned, every later call on this plan fails here, `reset_history` included, so a
  // history left mid-update can never be cleared back into use.
  if (state.poisoned) throw std::runtime_error("frame windows lock poisoned by an earlier failure");
  try {
    return body(state.history);
  } catch (...) {
    state.poisoned = true;
    throw;
  }
}

// Builds a new list with one `str` per key step and one `int` per index step, e.g. key "arm" then
// index 2 gives `["arm", 2]`; an empty path gives `[]`. Returns null with an exception set when
// any item fails.
PyObject* segments(const adapters::NodePath& path) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const adapters::NodeStep& step : path.steps()) {
    PyRef item = PyRef::steal(step.kind == adapters::NodeStep::Kind::Key
                                  ? utf8_text(step.key)
                                  : PyLong_FromUnsignedLongLong(step.index));
    // On failure `list` and `item` release their references as they leave scope, so nothing
    // partial escapes.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* plan_describe(PyObject* self, PyObject*) {
  return guarded([&] { return utf8_text(adapters::describe(*handle(self).plan)); });
}

PyObject* plan_advisories(PyObject* self, PyObject*) {
  return guarded([&] { return advisory_list(adapters::advisories(*handle(self).plan)); });
}

PyObject* plan_referenced_obs_keys(PyObject* self, PyObject*) {
  return guarded([&] { return text_list(adapters::referenced_obs_keys(*handle(self).plan)); });
}

PyObject* plan_custom_inputs(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Only custom-input variants are reported, in the plan's input order; every other input kind
    // is skipped.
    for (const auto& input : handle(self).plan->inputs) {
      const auto* custom = std::get_if<adapters::CustomInputPlan>(&input);
      if (custom == nullptr) continue;
      PyRef path = PyRef::steal(segments(custom->path));
      PyRef transform = PyRef::steal(utf8_text(custom->transform));
      if (!path || !transform) return nullptr;
      PyRef pair = PyRef::steal(PyTuple_Pack(2, path.get(), transform.get()));
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* plan_state_layouts(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& input : handle(self).plan->inputs) {
      const auto* state = std::get_if<adapters::StateInputPlan>(&input);
      // A state input without a resolved width is skipped outright.
      if (state == nullptr || !state->width) continue;
      PyRef widths = PyRef::steal(PyList_New(0));
      if (!widths) return nullptr;
      bool known = true;
      for (const adapters::StatePiece& piece : state->pieces) {
        // If any piece width is unknown, the whole state is dropped; the partly filled `widths`
        // list is discarded at the `continue` below.
        if (!piece.output_width) {
          known = false;
          break;
        }
        PyRef width = PyRef::steal(PyLong_FromUnsignedLong(*piece.output_width));
        if (!width || PyList_Append(widths.get(), width.get()) < 0) return nullptr;
      }
      if (!known) continue;
      PyRef path = PyRef::steal(segments(state->path));
      // The reported total is `pad_to` when set, otherwise the assembled width: pieces of 3 and 4
      // with `pad_to` 10 give `(path, [3, 4], 10)`; without `pad_to` they give 7.
      PyRef total = PyRef::steal(PyLong_FromUnsignedLong(state->pad_to.value_or(*state->width)));
      if (!path || !total) return nullptr;
      PyRef row = PyRef::steal(PyTuple_Pack(3, path.get(), widths.get(), total.get()));
      if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

constexpr Signature<1> kTransformObs{"AdapterPlan.transform_obs", {{{"raw_obs"}}}};
constexpr Signature<1> kTransformHistory{"AdapterPlan.transform_history", {{{"raw_obs"}}}};
constexpr Signature<1> kTransformAction{"AdapterPlan.transform_action", {{{"raw_action"}}}};

PyObject* plan_transform_obs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kTransformObs, args, nargs, kwnames, values)) return nullptr;
    const auto& plan = *handle(self).plan;
    // Only the keys the plan reads are converted, so an unused value that cannot be converted
    // never fails the step.
    auto observation = observation_map_from_python(values[0], adapters::referenced_obs_keys(plan));
    if (!observation) return nullptr;
    // The camera check runs before the history lock is taken, so a refused observation never
    // reaches the frame windows.
    if (auto refused = adapters::check_camera_frames(plan, *observation)) return raise(PyExc_ValueError, *refused);
    adapters::NoCustomTransforms registry;
    adapters::NoPayloadHook hook;
    // The lock covers only the core transform; turning the payload into Python objects at the
    // return below happens after it is released.
    auto payload = with_history(self, [&](adapters::FrameHistory& history) {
      return adapters::transform_obs(plan, *observation, "", history, registry, hook);
    });
    // A transform error comes back as a value, raised as `ValueError`, and leaves the history
    // unpoisoned.
    if (!payload) return raise(PyExc_ValueError, payload.error());
    return adapter_value_to_python(*payload);
  });
}

PyObject* plan_transform_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kTransformHistory, args, nargs, kwnames, values)) return nullptr;
    const auto& plan = *handle(self).plan;
    auto observation = observation_map_from_python(values[0], adapters::referenced_obs_keys(plan));
    if (!observation) return nullptr;
    // The same camera check as `transform_obs`, so a frame that would be refused there also cannot
    // advance the windows here.
    if (auto refused = adapters::check_camera_frames(plan, *observation)) return raise(PyExc_ValueError, *refused);
    auto done = with_history(self, [&](adapters::FrameHistory& history) {
      return adapters::transform_history(plan, *observation, "", history);
    });
    if (!done) return raise(PyExc_ValueError, done.error());
    Py_RETURN_NONE;
  });
}

PyObject* plan_reset_history(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Clears under the lock; on a poisoned history this throws instead of clearing.
    with_history(self, [](adapters::FrameHistory& history) { history.clear(); });
    Py_RETURN_NONE;
  });
}

PyObject* plan_history_keys(PyObject* self, PyObject*) {
  return guarded([&] { return text_list(adapters::history_keys(*handle(self).plan)); });
}

PyObject* plan_history_windows(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Each row is destructured as placement key, window span in frames, and bytes per frame.
    for (const auto& [key, span, frame_bytes] : adapters::history_window_rows(*handle(self).plan)) {
      // `N` takes ownership of the text object; if `utf8_text` returned null, `Py_BuildValue`
      // returns null with that exception still set. The casts match the `k` (unsigned long) and
      // `K` (unsigned long long) format codes.
      PyRef row = PyRef::steal(Py_BuildValue("(NkK)", utf8_text(key), static_cast<unsigned long>(span),
                                             static_cast<unsigned long long>(frame_bytes)));
      if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* plan_transform_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kTransformAction, args, nargs, kwnames, values)) return nullptr;
    // Unlike observations, the whole action value is converted, with no key filtering.
    auto action = adapter_value_from_python(values[0]);
    if (!action) return nullptr;
    auto env_action = adapters::apply_action_plan(handle(self).plan->action, *action);
    if (!env_action) return raise(PyExc_ValueError, env_action.error());
    // The applied action is moved into the returned tensor object rather than copied.
    return wrap_tensor(std::move(*env_action));
  });
}

#define TOVREL_FAST(function) fast_call<function>()

// Each docstring opens with `name($self)\n--\n\n`, the form CPython reads to set
// `__text_signature__`; the null entry ends the table.
PyMethodDef plan_methods[] = {
    {"describe", plan_describe, METH_NOARGS,
     "describe($self)\n--\n\nHuman-readable summary of the resolved transformations."},
    {"advisories", plan_advisories, METH_NOARGS,
     "advisories($self)\n--\n\nPer-env data-loss / fabrication notes (zero-filled camera, aspect crop):\nthe \"warn\" "
     "subset of `describe`, empty when nothing noteworthy happened.\nEach note carries a severity tier (`\"info\"` / "
     "`\"caution\"`)."},
    {"referenced_obs_keys", plan_referenced_obs_keys, METH_NOARGS,
     "referenced_obs_keys($self)\n--\n\nThe top-level observation keys this adapter reads.\n\nA host wrapper should "
     "encode only these before calling\n[`transform_obs`](Self::transform_obs), so an unused \u2014 possibly\n"
     "unencodable \u2014 observation key never aborts a step."},
    {"custom_inputs", plan_custom_inputs, METH_NOARGS,
     "custom_inputs($self)\n--\n\n`(segments, transform)` pairs for custom-input holes, plan order.\n\n`segments` is "
     "the custom leaf's structured placement path: each step is a\n`str` (`Dict` key) or `int` (`Tuple` index), built "
     "directly from the\nnative `NodePath` \u2014 no placement string for the caller to re-parse. An\nempty segment "
     "list is the root (a bare-leaf payload)."},
    {"state_layouts", plan_state_layouts, METH_NOARGS,
     "state_layouts($self)\n--\n\n`(segments, part_widths, width)` per resolved state input, plan order.\n\n`segments` "
     "is the state leaf's structured placement path (as in\n[`custom_inputs`](Self::custom_inputs)), `part_widths` "
     "the resolved width\neach declared part contributes in order, and `width` the assembled\nleaf's width (its "
     "`pad_to` when it pads). A host-side custom encoding\nreads and writes exactly its own slice of the leaf, whose "
     "offset is the\nsum of the widths before it \u2014 env-dependent, so it is knowable only\nhere, after resolve. A "
     "state whose widths are not all statically known\nis omitted (nothing can be addressed inside it)."},
    {"transform_obs", TOVREL_FAST(plan_transform_obs), METH_FASTCALL | METH_KEYWORDS,
     "transform_obs($self, raw_obs)\n--\n\nApply the observation plans to a canonical value-tree observation map.\n\n"
     "Returns the assembled payload as a neutral Python object (a nested\ndict/list/leaf \u2014 the model spec's "
     "`InputNode` shape, a Value tree);\ncustom inputs are omitted (the caller fills them from the raw host\n"
     "observation)."},
    {"history_keys", plan_history_keys, METH_NOARGS,
     "history_keys($self)\n--\n\nCanonical placement strings of the inputs that hold a frame window.\n\nEmpty means "
     "an env step that predicts nothing has no state to advance, so\nthe caller can skip "
     "[`transform_history`](Self::transform_history)\nentirely."},
    {"history_windows", plan_history_windows, METH_NOARGS,
     "history_windows($self)\n--\n\n`(key, span, frame_bytes)` per frame window this plan holds per live\nepisode "
     "\u2014 what a caller budgets `num_envs x sum(span x frame_bytes)`\nfrom before a route runs. `frame_bytes` is "
     "`0` when the env's camera\nresolution was not derivable."},
    {"transform_history", TOVREL_FAST(plan_transform_history), METH_FASTCALL | METH_KEYWORDS,
     "transform_history($self, raw_obs)\n--\n\nAdvance the frame windows from a raw observation, assembling "
     "nothing.\n\nThe tick a step that replays a queued action owes its history: the frame\nstill happened, so it "
     "still goes in the window."},
    {"reset_history", plan_reset_history, METH_NOARGS,
     "reset_history($self)\n--\n\nDrop the in-process frame windows at an episode boundary."},
    {"transform_action", TOVREL_FAST(plan_transform_action), METH_FASTCALL | METH_KEYWORDS,
     "transform_action($self, raw_action)\n--\n\nApply the action plan to a canonical value-tree model action."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot plan_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<PlanHandle>)},
    {Py_tp_doc, const_cast<char*>("A resolved adapter plan handle backed by the `tovrel-adapters` core.")},
    {Py_tp_methods, plan_methods},
    {0, nullptr},
};

// Not constructible from Python: the only instances in this file come from
// `adapters_resolve_entry` through `wrap_native`.
PyType_Spec plan_spec = native_class_spec<PlanHandle>("tovrel._tovrel.AdapterPlan", plan_slots, Constructible::No);
ClassCell plan_cell(&plan_spec);

constexpr Signature<4> kResolve{
    "adapters_resolve", {{{"env_tags_json"}, {"observation_space"}, {"action_space"}, {"model_spec_json"}}}};

}  // namespace

int register_adapter_plan_class(PyObject* module) { return add_class(module, plan_cell); }

std::shared_ptr<const adapters::AdapterPlan> adapter_plan_of(PyObject* object) {
  // A null type means the class is unavailable; the pending error is cleared so callers see a
  // plain null and no exception.
  PyTypeObject* type = plan_cell.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // Returns null without setting an exception for a null object or for one of another type;
  // subclasses of the plan type pass `PyObject_TypeCheck`.
  if (object == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  // Copies the shared pointer, so the plan stays alive for the caller even if the Python object is
  // collected.
  return handle(object).plan;
}

PyObject* adapters_resolve_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kResolve, args, nargs, kwnames, values)) return nullptr;
    std::string tags_text, spec_text;
    // Both JSON texts are read before any parsing, so a wrongly typed argument fails before any
    // core work starts.
    if (!adapter_text_argument(values[0], "env_tags_json", tags_text) ||
        !adapter_text_argument(values[3], "model_spec_json", spec_text)) {
      return nullptr;
    }
    auto tags = adapters::parse_env_tags(tags_text);
    // Parse failures in the tags or the model spec surface as `ValueError` carrying the core's
    // message.
    if (!tags) return raise(PyExc_ValueError, tags.error());
    auto spec = adapters::parse_model_spec(spec_text);
    if (!spec) return raise(PyExc_ValueError, spec.error());
    auto observation = space_view_argument(values[1]);
    // Space conversion failures already have a Python exception set, so they return null directly.
    if (!observation) return nullptr;
    auto action = space_view_argument(values[2]);
    if (!action) return nullptr;
    // Entrypoint trust is the Python wrapper's decision, made before this call; here custom
    // inputs stay holes that only registered transforms (keyed by path) fill.
    auto plan = adapters::resolve(*tags, *observation, *action, *spec, true);
    if (!plan) return raise(PyExc_ValueError, plan.error().message);
    // Each resolve gives the plan its own empty, unpoisoned history, so two plans never share
    // frame windows.
    PlanHandle value{std::make_shared<const adapters::AdapterPlan>(std::move(*plan)), std::make_unique<HistoryState>()};
    return wrap_native(plan_cell, std::move(value));
  });
}

}  // namespace tovrel::python
