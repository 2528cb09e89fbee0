// `_tovrel_values_testing`: the value codecs behind plain functions for the Python tests and
// benchmarks. The codecs have no Python entry point of their own (the clients, servers and
// model worker call them), so this module is built from the same binding sources as
// `_tovrel` and registers its own Tensor, SpaceSpec, Space and EnvContract classes and the
// space-spec builders beside the hooks. Encoded values travel as opaque capsules.
#include <memory>
#include <string>
#include <vector>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/leaves/leaf_decoder.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/module_registry.hpp"
#include "python/registration.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/spaces/space_spec_object.hpp"
#include "python/values/batched_values.hpp"
#include "python/values/metadata_to_python.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"

namespace tovrel::python {

// adapter_hooks_support.cpp: the Python-backed adapter hooks of a served route.
int register_adapter_hook_probes(PyObject* module);
// model_engine_support.cpp: the model engine driven through a PyModel.
int register_model_engine_probes(PyObject* module);
namespace {

using Lanes = std::vector<ValueTree>;
constexpr const char* kLanesCapsule = "tovrel.values_testing.lanes";

// Moves the lanes to the heap and hands them to the capsule, whose destructor deletes them when
// Python drops it. The unique_ptr gives up ownership only once PyCapsule_New has succeeded, so on
// failure the lanes are freed here and nullptr goes back to the caller. The lambda captures
// nothing, so it converts to the plain destructor pointer the capsule API expects.
PyObject* lanes_capsule(Lanes lanes) {
  auto owned = std::make_unique<Lanes>(std::move(lanes));
  PyObject* capsule = PyCapsule_New(owned.get(), kLanesCapsule, [](PyObject* object) {
    delete static_cast<Lanes*>(PyCapsule_GetPointer(object, kLanesCapsule));
  });
  if (capsule != nullptr) owned.release();
  return capsule;
}

// The pointer is borrowed and lives only as long as the capsule does. PyCapsule_GetPointer checks
// the name against kLanesCapsule, so any other object, including a capsule of another name, gives
// nullptr with a Python error set. Callers return that nullptr directly to pass the error on.
const Lanes* capsule_lanes(PyObject* capsule) {
  return static_cast<const Lanes*>(PyCapsule_GetPointer(capsule, kLanesCapsule));
}

// "tensor", "numpy" or "native" (numpy decoder with native values).
std::unique_ptr<LeafDecoder> leaf_decoder(const std::string& name) {
  if (name == "numpy") return std::make_unique<NumpyLeafDecoder>(false);
  if (name == "native") return std::make_unique<NumpyLeafDecoder>(true);
  // Any name other than "numpy" or "native" falls through to the tensor decoder, and so does the
  // "tensor" default.
  return std::make_unique<TensorLeafDecoder>();
}

// The same name mapping as leaf_decoder, for decode_batch. The bool is the same "native values"
// switch.
std::unique_ptr<BatchLeafDecoder> batch_decoder(const std::string& name) {
  if (name == "numpy") return std::make_unique<NumpyBatchDecoder>(false);
  if (name == "native") return std::make_unique<NumpyBatchDecoder>(true);
  return std::make_unique<TensorBatchDecoder>();
}

// Turns a METH_FASTCALL | METH_KEYWORDS function, whose signature is not PyCFunction's, into the
// PyCFunction type that PyMethodDef stores. It passes through a generic function pointer on the
// way. CPython calls it back with the vector signature because of the flags set beside it in
// hooks.
template <auto Function>
PyCFunction fast_call() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// encode(value, space, native=False, raw=False) -> capsule of one lane
constexpr Signature<4> kEncode{"encode", {{{"value"}, {"space"}, {"native", Default}, {"raw", Default}}}};
PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Argument slots are filled in Signature order: value, space, native, raw.
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kEncode, args, nargs, kwnames, values)) return nullptr;
    // The space is checked first in the condition below, so no conversion runs once the space
    // argument has failed.
    const SpaceSpec* space = downcast_space_spec(values[1]);
    bool native = false, raw = false;
    if (space == nullptr || !convert_argument(values[2], "native", native) ||
        !convert_argument(values[3], "raw", raw)) {
      return nullptr;
    }
    // Both encoders yield one ValueTree. It is wrapped as a one-lane capsule so decode with
    // lane=0, and join, treat it like any other lane set.
    auto value = raw ? encode_python_value_raw(values[0], *space, native)
                     : encode_python_value(values[0], *space, native);
    if (!value) return nullptr;
    Lanes lanes;
    lanes.push_back(std::move(*value));
    return lanes_capsule(std::move(lanes));
  });
}

// encode_batch(value, space, num_envs, native=False) -> capsule of num_envs lanes
constexpr Signature<4> kEncodeBatch{"encode_batch", {{{"value"}, {"space"}, {"num_envs"}, {"native", Default}}}};
// Unlike encode, the input holds all environments at once. encode_batched_values splits it into
// num_envs lanes, so encode_batch(v, s, 3) gives a capsule whose lane_count is 3.
PyObject* encode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kEncodeBatch, args, nargs, kwnames, values)) return nullptr;
    const SpaceSpec* space = downcast_space_spec(values[1]);
    std::uint64_t num_envs = 0;
    bool native = false;
    if (space == nullptr || !convert_argument(values[2], "num_envs", num_envs) ||
        !convert_argument(values[3], "native", native)) {
      return nullptr;
    }
    auto lanes = encode_batched_values(values[0], *space, num_envs, native);
    if (!lanes) return nullptr;
    return lanes_capsule(std::move(*lanes));
  });
}

// join(capsules) -> one capsule with the lanes of all, in order (lanes of different spaces)
PyObject* join(PyObject*, PyObject* list) {
  // PySequence_Tuple accepts any iterable, such as a list or a generator. The lanes are copied out
  // of const sources, so every input capsule stays valid. One item that is not a lanes capsule
  // aborts the join before any capsule is built. An empty sequence gives a capsule of zero lanes.
  // Example: capsules of 1 and 3 lanes give 4 lanes, with the first capsule's lane at index 0.
  return guarded([&]() -> PyObject* {
    PyRef items = PyRef::steal(PySequence_Tuple(list));
    if (!items) return nullptr;
    Lanes joined;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      const Lanes* lanes = capsule_lanes(PyTuple_GET_ITEM(items.get(), i));
      if (lanes == nullptr) return nullptr;
      joined.insert(joined.end(), lanes->begin(), lanes->end());
    }
    return lanes_capsule(std::move(joined));
  });
}

// Not wrapped in guarded. It only reads the vector size, and it returns nullptr with the capsule
// error set when the argument is not a lanes capsule.
PyObject* lane_count(PyObject*, PyObject* capsule) {
  const Lanes* lanes = capsule_lanes(capsule);
  return lanes == nullptr ? nullptr : PyLong_FromSize_t(lanes->size());
}

// decode(capsule, space, decoder="tensor", lane=0)
constexpr Signature<4> kDecode{"decode", {{{"lanes"}, {"space"}, {"decoder", Default}, {"lane", Default}}}};
PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kDecode, args, nargs, kwnames, values)) return nullptr;
    const Lanes* lanes = capsule_lanes(values[0]);
    // The space is downcast only when the capsule was valid, so a capsule error is not followed by
    // a second error. It also means a non-null space implies non-null lanes, which the
    // dereferences below rely on.
    const SpaceSpec* space = lanes == nullptr ? nullptr : downcast_space_spec(values[1]);
    std::string decoder = "tensor";
    std::uint64_t lane = 0;
    if (space == nullptr || !convert_argument(values[2], "decoder", decoder) ||
        !convert_argument(values[3], "lane", lane)) {
      return nullptr;
    }
    // lane is unsigned and zero-based. With a 3-lane capsule, lane=2 is the last one and lane=3
    // raises IndexError.
    if (lane >= lanes->size()) return raise(PyExc_IndexError, "lane out of range");
    // The decoder returned by leaf_decoder is a temporary that lives until the end of this full
    // expression, so it outlasts the decode call.
    return decode_value_to_python((*lanes)[lane], *space, *leaf_decoder(decoder));
  });
}

// decode_batch(capsule, space, decoder="tensor")
constexpr Signature<3> kDecodeBatch{"decode_batch", {{{"lanes"}, {"space"}, {"decoder", Default}}}};
PyObject* decode_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kDecodeBatch, args, nargs, kwnames, values)) return nullptr;
    const Lanes* lanes = capsule_lanes(values[0]);
    const SpaceSpec* space = lanes == nullptr ? nullptr : downcast_space_spec(values[1]);
    std::string decoder = "tensor";
    if (space == nullptr || !convert_argument(values[2], "decoder", decoder)) return nullptr;
    // Decodes every lane together into one batched Python value, in lane order, with the batch
    // form of the chosen decoder.
    return decode_batched_value(*lanes, *space, *batch_decoder(decoder));
  });
}

// to_wire(capsule, space) -> bytes of the SpaceValue message of all lanes
constexpr Signature<2> kToWire{"to_wire", {{{"lanes"}, {"space"}}}};
PyObject* to_wire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(kToWire, args, nargs, kwnames, values)) return nullptr;
    const Lanes* lanes = capsule_lanes(values[0]);
    const SpaceSpec* space = lanes == nullptr ? nullptr : downcast_space_spec(values[1]);
    if (space == nullptr) return nullptr;
    // Validation of the lanes against the space happens inside encode_space_value. Its error text
    // becomes a Python ValueError instead of an exception escaping.
    auto message = wire::encode_space_value(*lanes, *space);
    if (!message) return raise(PyExc_ValueError, message.error().to_string());
    std::vector<std::uint8_t> bytes = wire::encode_to_vector(*message);
    // PyBytes_FromStringAndSize copies the buffer, so the local vector can be released when this
    // returns.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// from_wire(payload, space, lanes) -> capsule; Box leaves view `payload` (kept alive).
constexpr Signature<3> kFromWire{"from_wire", {{{"payload"}, {"space"}, {"lanes"}}}};
PyObject* from_wire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kFromWire, args, nargs, kwnames, values)) return nullptr;
    // PyBytes_Check also accepts bytes subclasses. bytearray and memoryview are refused, since
    // only an immutable bytes object can safely back views that outlive the call.
    if (!PyBytes_Check(values[0])) return raise(PyExc_TypeError, "payload must be bytes");
    const SpaceSpec* space = downcast_space_spec(values[1]);
    std::uint64_t count = 0;
    // count is the number of lanes the message is expected to hold, and it is passed to
    // decode_space_value together with the space.
    if (space == nullptr || !convert_argument(values[2], "lanes", count)) return nullptr;
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(values[0]));
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(values[0]));
    // SharedBytes pairs the view over the bytes object's buffer with a Python reference to that
    // object. That reference is what keeps Box leaves that view the payload valid while the
    // returned capsule lives.
    wire::SharedBytes payload(python_keepalive(PyRef::borrow(values[0])), {data, size});
    auto message = wire::decode<pb::spaces_v1::SpaceValue>(payload);
    // A malformed protobuf and lanes that do not fit the space or count both surface as
    // ValueError, with the wire layer's error text.
    if (!message) return raise(PyExc_ValueError, message.error().to_string());
    auto lanes = wire::decode_space_value(*message, *space, count);
    if (!lanes) return raise(PyExc_ValueError, lanes.error().to_string());
    return lanes_capsule(std::move(*lanes));
  });
}

// Forward declaration, because metadata_map and metadata_value call each other for nested dicts
// and lists.
bool metadata_value(PyObject* object, MetadataValue& out, int depth);

// raise yields nullptr, so comparing it with nullptr turns the raised error into false. Keys go
// through from_python into strings, and values recurse one level deeper. On failure, out may
// already hold the entries converted before the bad one.
bool metadata_map(PyObject* object, Metadata& out, int depth) {
  if (!PyDict_Check(object)) return raise(PyExc_TypeError, "metadata maps are dicts") != nullptr;
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(object, &position, &key, &value)) {
    std::string name;
    MetadataValue converted;
    if (!from_python(key, name) || !metadata_value(value, converted, depth + 1)) return false;
    out.insert_or_assign(std::move(name), std::move(converted));
  }
  return true;
}

// None, bool, int, float, str, bytes, list and dict, as the wire carries them.
bool metadata_value(PyObject* object, MetadataValue& out, int depth) {
  // Each list element or dict value adds one to depth, starting from 0 at the top call. Nesting
  // deeper than 200 levels raises RecursionError before the native stack grows further.
  if (depth > 200) return raise(PyExc_RecursionError, "metadata nested too deeply") != nullptr;
  if (object == Py_None) {
    out = MetadataValue::null();
  } else if (PyBool_Check(object)) {
    out = MetadataValue::boolean(object == Py_True);
  } else if (PyLong_Check(object)) {
    std::int64_t value = 0;
    // Integers are stored as int64. Values outside that range fail in from_python and abort the
    // whole conversion.
    if (!from_python(object, value)) return false;
    out = MetadataValue::integer(value);
  } else if (PyFloat_Check(object)) {
    // PyFloat_AS_DOUBLE skips error checks, which is fine here because PyFloat_Check has just
    // passed.
    out = MetadataValue::number(PyFloat_AS_DOUBLE(object));
  } else if (PyUnicode_Check(object)) {
    std::string text;
    if (!from_python(object, text)) return false;
    out = MetadataValue::text(std::move(text));
  } else if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    out = MetadataValue::bytes({data, data + PyBytes_GET_SIZE(object)});
  } else if (PyList_Check(object)) {
    MetadataValue::List items;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      MetadataValue item;
      if (!metadata_value(PyList_GET_ITEM(object, i), item, depth + 1)) return false;
      items.push_back(std::move(item));
    }
    out = MetadataValue::list(std::move(items));
  } else {
    // Every remaining type, such as tuple, set or a custom object, lands here. metadata_map then
    // raises TypeError for anything that is not a dict. Dicts keep the same depth, because
    // metadata_map adds one for each of their values.
    Metadata map;
    if (!metadata_map(object, map, depth)) return false;
    out = MetadataValue::map(std::move(map));
  }
  return true;
}

// metadata(dict) -> the dict after a trip through the native metadata map
PyObject* metadata(PyObject*, PyObject* object) {
  // Converts to the native Metadata and back, so tests can compare input and output to see what
  // the conversion keeps.
  return guarded([&]() -> PyObject* {
    Metadata map;
    if (!metadata_map(object, map, 0)) return nullptr;
    return metadata_to_python(map);
  });
}

// env_contract(id, num_envs, render_mode="", metadata=None, observation_space=None, action_space=None)
constexpr Signature<6> kContract{"env_contract",
                                 {{{"id"}, {"num_envs"}, {"render_mode", Default}, {"metadata", Default},
                                   {"observation_space", Default}, {"action_space", Default}}}};
PyObject* env_contract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 6> values{};
    if (!parse_arguments(kContract, args, nargs, kwnames, values)) return nullptr;
    EnvContract contract;
    std::int64_t num_envs = 0;
    if (!convert_argument(values[0], "id", contract.id) ||
        !convert_argument(values[1], "num_envs", num_envs) ||
        !convert_argument(values[2], "render_mode", contract.render_mode)) {
      return nullptr;
    }
    contract.num_envs = static_cast<std::uint32_t>(num_envs);
    // Metadata and both spaces are optional: an omitted argument (nullptr) or None leaves the
    // contract's field untouched.
    if (values[3] != nullptr && values[3] != Py_None) {
      Metadata map;
      if (!metadata_map(values[3], map, 0)) return nullptr;
      contract.metadata = std::move(map);
    }
    // Slot 4 is observation_space and slot 5 is action_space. Each spec is cloned, so the contract
    // owns copies independent of the Python SpaceSpec objects.
    for (int i = 4; i < 6; ++i) {
      if (values[i] == nullptr || values[i] == Py_None) continue;
      const SpaceSpec* spec = downcast_space_spec(values[i]);
      if (spec == nullptr) return nullptr;
      (i == 4 ? contract.observation_space : contract.action_space) = spec->clone();
    }
    return wrap_env_contract(std::move(contract));
  });
}

// leaf_bytes(data, space, native=False)
constexpr Signature<3> kLeafBytes{"leaf_bytes", {{{"data"}, {"space"}, {"native", Default}}}};
// Decodes one leaf's raw bytes against the space without any wire message. The span views the
// bytes object's buffer, which stays valid for the duration of this call.
PyObject* leaf_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kLeafBytes, args, nargs, kwnames, values)) return nullptr;
    if (!PyBytes_Check(values[0])) return raise(PyExc_TypeError, "data must be bytes");
    const SpaceSpec* space = downcast_space_spec(values[1]);
    bool native = false;
    if (space == nullptr || !convert_argument(values[2], "native", native)) return nullptr;
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(values[0]));
    return leaf_bytes_to_python({data, static_cast<std::size_t>(PyBytes_GET_SIZE(values[0]))},
                                *space, native);
  });
}

// missing_kind_spec() -> a SpaceSpec without kind, as a peer may send one
PyObject* missing_kind_spec(PyObject*, PyObject*) {
  // The std::nullopt member is the absent kind. Shape {2} and Float32 make the rest of the spec
  // ordinary.
  return guarded([] { return wrap_space_spec(SpaceSpec{{2}, std::nullopt, DType::Float32}); });
}

// The flags tell CPython how to call each entry: vector arguments for the fastcall ones, the
// single argument for METH_O, and a null second argument for METH_NOARGS. The all-null entry ends
// the array, as CPython requires.
PyMethodDef hooks[] = {
    {"encode", fast_call<encode>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"encode_batch", fast_call<encode_batch>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"join", join, METH_O, nullptr},
    {"lane_count", lane_count, METH_O, nullptr},
    {"decode", fast_call<decode>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"decode_batch", fast_call<decode_batch>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_wire", fast_call<to_wire>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"from_wire", fast_call<from_wire>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"metadata", metadata, METH_O, nullptr},
    {"env_contract", fast_call<env_contract>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"leaf_bytes", fast_call<leaf_bytes>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"missing_kind_spec", missing_kind_spec, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module executes under multi-phase init. The || chain stops at the first
// registration that fails, and returning -1 makes the import fail. Classes and probe hooks are
// registered before the plain functions.
int exec_module(PyObject* module) {
  return guarded([&]() -> int {
    if (register_space_classes(module) < 0 || register_tensor_class(module) < 0 ||
        register_space_spec_functions(module) < 0 || register_adapter_hook_probes(module) < 0 ||
        register_model_engine_probes(module) < 0) {
      return -1;
    }
    return add_functions(module, hooks);
  });
}

// The module is built in phases. PyModuleDef_Init returns the definition, and CPython then creates
// the module and runs the Py_mod_exec slot. An m_size of 0 means there is no per-module state.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_tovrel_values_testing", "", 0, nullptr, slots,
                          nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tovrel::python

// The function name must be PyInit_ followed by the module name "_tovrel_values_testing" for the
// import to find it. The default visibility keeps it exported when the rest of the build hides
// symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovrel_values_testing() {
  return PyModuleDef_Init(&tovrel::python::definition);
}
