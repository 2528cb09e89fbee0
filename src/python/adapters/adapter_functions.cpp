// The adapter module functions: adapters_resolve (its body comes from the adapter-plan
// binding), adapters_join_check, adapters_spec_normalize and describe_envelope_normalize.
// Every refusal of a document is ValueError with the core's message.
#include <optional>
#include <string>

#include "adapters/describe/describe_envelope.hpp"
#include "adapters/join/join.hpp"
#include "adapters/spec/spec.hpp"
#include "python/adapters/adapter_arguments.hpp"
#include "python/adapters/adapter_bindings.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/registration.hpp"
#include "python/values/python_builders.hpp"

namespace tovrel::python {

namespace {

// Names the three parameters in the order that values[] receives them.
constexpr Signature<3> kJoinCheck{"adapters_join_check",
                                  {{{"env_tags_json"}, {"observation_space"}, {"action_space"}}}};

PyObject* adapters_join_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    // On failure, parse_arguments has already set the exception, so the function just returns
    // null.
    if (!parse_arguments(kJoinCheck, args, nargs, kwnames, values)) return nullptr;
    std::string text;
    if (!adapter_text_argument(values[0], "env_tags_json", text)) return nullptr;
    // Parsing and field checks are separate steps, so a well-formed document can still fail
    // check_env_tags_fields, whose text is prefixed with "invalid env tags: ".
    auto tags = adapters::parse_env_tags(text);
    if (!tags) return raise(PyExc_ValueError, tags.error());
    if (auto failure = adapters::check_env_tags_fields(*tags)) return raise(PyExc_ValueError, "invalid env tags: " + *failure);
    // Spaces are converted only after the tags pass, so a bad tags document is reported before any
    // space type error.
    auto observation = space_view_argument(values[1]);
    if (!observation) return nullptr;
    auto action = space_view_argument(values[2]);
    if (!action) return nullptr;
    // A successful join returns its advisories as new Advisory objects, in order.
    auto joined = adapters::join(*tags, *observation, *action);
    if (!joined) return raise(PyExc_ValueError, joined.error().message());
    return advisory_list(joined->advisories);
  });
}

// The last two entries are marked Default, so their slots stay null when the caller leaves them
// out.
constexpr Signature<5> kSpecNormalize{
    "adapters_spec_normalize",
    {{{"side"}, {"spec_json"}, {"allow_custom"}, {"role_policy", Default}, {"require_frames", Default}}}};

PyObject* adapters_spec_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 5> values{};
    if (!parse_arguments(kSpecNormalize, args, nargs, kwnames, values)) return nullptr;
    // These starting values are what the optional arguments take when omitted: "passthrough" and
    // false.
    std::string side, text, policy = "passthrough";
    bool allow_custom = false, require_frames = false;
    if (!adapter_text_argument(values[0], "side", side) || !adapter_text_argument(values[1], "spec_json", text) ||
        !adapter_bool_argument(values[2], "allow_custom", allow_custom)) {
      return nullptr;
    }
    // A null slot means the argument was not given. An explicit None is not a str, so it raises
    // TypeError here.
    if (values[3] != nullptr && !adapter_text_argument(values[3], "role_policy", policy)) return nullptr;
    if (values[4] != nullptr && !adapter_bool_argument(values[4], "require_frames", require_frames)) return nullptr;
    // The core receives the options in the order allow_custom, role_policy, require_frames.
    auto normal = adapters::normalize_spec_json(side, text, {allow_custom, policy, require_frames});
    if (!normal) return raise(PyExc_ValueError, normal.error());
    return utf8_text(*normal);
  });
}

// Two required parameters, then generated_at, which may be left out.
constexpr Signature<3> kDescribe{"describe_envelope_normalize",
                                 {{{"kind"}, {"pieces_json"}, {"generated_at", Default}}}};

PyObject* describe_envelope_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kDescribe, args, nargs, kwnames, values)) return nullptr;
    std::string kind, pieces;
    std::optional<std::string> generated_at;
    if (!adapter_text_argument(values[0], "kind", kind) || !adapter_text_argument(values[1], "pieces_json", pieces)) {
      return nullptr;
    }
    // Unlike role_policy, generated_at also accepts an explicit None, which means the same as
    // omitting it.
    if (values[2] != nullptr && values[2] != Py_None) {
      // The optional is given a value before conversion so that the text is written straight into
      // its string.
      generated_at.emplace();
      if (!adapter_text_argument(values[2], "generated_at", *generated_at)) return nullptr;
    }
    // An empty generated_at is passed on unchanged; this function never supplies a time of its
    // own.
    auto envelope = adapters::build_describe_envelope(kind, pieces, generated_at);
    // Refusals become ValueError carrying the core's message after a fixed prefix.
    if (!envelope) return raise(PyExc_ValueError, "invalid describe envelope: " + envelope.error().message);
    return utf8_text(*envelope);
  });
}

// Forwards unchanged, so the method table can name a function defined in this file while the work
// happens in adapters_resolve_entry.
PyObject* adapters_resolve(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return adapters_resolve_entry(module, args, nargs, kwnames);
}

// Kept apart from adapter_functions and registered first. The double cast through void(*)() turns
// the fast-call signature into a PyCFunction, and METH_FASTCALL | METH_KEYWORDS tells Python which
// signature the function really has.
PyMethodDef resolve_definition = {
    "adapters_resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adapters_resolve)),
    METH_FASTCALL | METH_KEYWORDS,
    "adapters_resolve(env_tags_json, observation_space, action_space, model_spec_json)\n--\n\n"
    "Resolve env tags + spaces and a model spec into a plan handle.\n\n"
    "`observation_space`/`action_space` are gymnasium space objects; they are\n"
    "parsed and projected into the adapters `SpaceView`. Custom-input\n"
    "entrypoint trust is enforced by the Python wrapper *before* this call\n"
    "(untrusted entrypoints never reach here), so the core resolves with\n"
    "trust granted: every custom input that arrives is already vetted and is\n"
    "kept as a host-filled hole."};

// The table ends with the all-null entry that the PyMethodDef convention uses to mark its end.
PyMethodDef adapter_functions[] = {
    {"adapters_join_check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adapters_join_check)),
     METH_FASTCALL | METH_KEYWORDS,
     "adapters_join_check(env_tags_json, observation_space, action_space)\n--\n\n"
     "Validate env tags against the env's observation/action spaces.\n\n"
     "Runs only the native `join` step that [`adapters_resolve`] performs\n"
     "internally -- no model side. This surfaces tag/space mismatches at\n"
     "authoring time (e.g. from `tovrel.adapters.tag`) before any model is\n"
     "paired against the env."},
    {"adapters_spec_normalize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adapters_spec_normalize)),
     METH_FASTCALL | METH_KEYWORDS,
     "adapters_spec_normalize(side, spec_json, allow_custom, role_policy='passthrough', require_frames=False)\n--\n\n"
     "Validate and canonicalise an adapter spec document.\n\n"
     "`side` is \"env\" (`EnvTags`) or \"model\" (`ModelSpec`). The JSON is parsed by the\n"
     "authoritative codec (frozen vocabulary, field-name strictness, dim bounds, the\n"
     "stack ceiling) and re-serialised to its canonical form. This is the single\n"
     "normalize/validate door the Python codec routes through, so the Python codec and\n"
     "the core cannot disagree on the format. With `allow_custom` false (the publish\n"
     "boundary) a custom input carrying an entrypoint is rejected; resolve passes\n"
     "`allow_custom=True`."},
    {"describe_envelope_normalize",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(describe_envelope_normalize)),
     METH_FASTCALL | METH_KEYWORDS,
     "describe_envelope_normalize(kind, pieces_json, generated_at=None)\n--\n\n"
     "Build the canonical describe-envelope JSON text.\n\n"
     "`kind` is \"env\" or \"model\"; `pieces_json` is one JSON object of the\n"
     "producer-gathered sub-pieces (target, env_spec, env_tags, model_spec, params,\n"
     "variants, runtime). `generated_at`, when given, must be RFC-3339 and is supplied\n"
     "by the caller, never taken from the wall clock, so a build can pin a reproducible\n"
     "value or omit it. The core stamps `schema_version`, enforces the env/model\n"
     "invariant and re-serialises the whole tree, so the bytes are identical across\n"
     "producer languages. Keep the returned text verbatim (no JSON load and dump round\n"
     "trip) when persisting it to OCI metadata."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds adapters_resolve, then the rest of the table; -1 from either step ends registration.
int register_adapter_functions(PyObject* module) {
  if (add_function(module, &resolve_definition) < 0) return -1;
  return add_functions(module, adapter_functions);
}

}  // namespace tovrel::python
