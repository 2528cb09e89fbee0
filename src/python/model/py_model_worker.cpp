/*
 * Bridges model requests to the model's Python callables and turns what they return back into
 * payload values or value trees. Each `PyModelWorker` method takes the interpreter lock, returning
 * an internal error without touching Python when it cannot, then builds Python arguments, calls
 * the callable through `call` and converts the result. Any Python failure becomes a `CoreError`
 * carrying the exception's text. Request observations are decoded before the lock is taken, and
 * chunked requests fall back to plain `predict` when chunking does not apply.
 * `PyConfigureHook::configure` passes the environment contract to the configure callable and
 * builds a `RouteAdapter` from the dict it answers.
 */
#include "python/model/py_model_worker.hpp"

#include <fmt/format.h>

#include "python/adapters/adapter_bindings.hpp"
#include "python/adapters/adapter_values.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/py_ref.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/tensor/tensor_object.hpp"
#include "python/values/batched_values.hpp"
#include "python/values/buffer_elements.hpp"
#include "python/values/python_builders.hpp"
#include "python/values/python_protocols.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"

namespace tovrel::python {
namespace {

using model::CoreError;
using model::ModelResult;
using model::PayloadValue;
namespace mpb = pb::model_v1;

// Deep dicts are probed this far for a chunk length, then the horizon is used.
constexpr int kMaxProbeDepth = 64;

// Used right after a Python step has failed, with the lock still held, so the text is that of the
// exception just set; the traceback goes to the "_tovrel::model" log target.
CoreError python_failure() {
  return CoreError::internal(take_exception_text_logging_traceback("_tovrel::model", "a model callback"));
}

// Returned when `AcquiredLock` could not take the lock, so no Python API is touched on this path.
CoreError interpreter_gone() {
  return CoreError::internal("RuntimeError: the Python interpreter is shutting down");
}

// Raised as a Python exception of `type`, then rendered like a user's exception.
CoreError worker_error(PyObject* type, std::string_view text) {
  raise(type, text);
  return python_failure();
}

// An empty `PyRef` with the exception set when the tuple or the call fails; the caller's own
// references to `arguments` are left as they were.
PyRef call(PyObject* callable, std::initializer_list<PyObject*> arguments) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
  if (!tuple) return {};
  Py_ssize_t index = 0;
  // `PyTuple_SET_ITEM` steals a reference, so each argument gets a new one for the tuple to own.
  for (PyObject* argument : arguments) PyTuple_SET_ITEM(tuple.get(), index++, Py_NewRef(argument));
  return PyRef::steal(call_python_or_park([&] { return PyObject_Call(callable, tuple.get(), nullptr); }));
}

// One context dict per `EpisodeInfo`, in the same order; the first failure drops the partial list
// and leaves its exception set.
PyRef contexts_list(std::span<const mpb::EpisodeInfo> infos) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& info : infos) {
    PyRef context = PyRef::steal(episode_context_to_python(&info));
    if (!context || PyList_Append(list.get(), context.get()) < 0) return {};
  }
  return list;
}

PyRef inputs_list(std::vector<PayloadValue>& inputs) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (auto& input : inputs) {
    PyRef value = PyRef::steal(adapter_value_to_python(input));
    if (!value || PyList_Append(list.get(), value.get()) < 0) return {};
  }
  // The inputs are cleared only after every one has been converted, so on failure the caller's
  // vector is left whole.
  inputs.clear();
  return list;
}

// Model outputs as the value bridge takes them: arrays and array scalars (numpy, anything
// with a typed buffer export) become `Tensor` copies, inside dicts, lists and tuples too; a
// researcher's policy returns numpy far more often than `Tensor`. A new reference, or null
// with an exception set.
PyObject* arrays_as_tensors(PyObject* value) {
  // These pass through unchanged; a Python bool passes too, since it is a subclass of int.
  if (is_tensor(value) || PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
      PyLong_Check(value) || PyFloat_Check(value)) {
    return Py_NewRef(value);
  }
  if (PyDict_Check(value) || PyList_Check(value) || PyTuple_Check(value)) {
    // Bounds the nesting depth, so a list that contains itself raises RecursionError instead of
    // exhausting the C stack.
    if (Py_EnterRecursiveCall(" while converting a model output") != 0) return nullptr;
    PyRef converted;
    if (PyDict_Check(value)) {
      converted = PyRef::steal(PyDict_New());
      PyObject *key = nullptr, *item = nullptr;
      Py_ssize_t position = 0;
      // A failed item resets `converted`, which ends the loop with its exception still set; null
      // is then returned after the recursion guard is left.
      while (converted && PyDict_Next(value, &position, &key, &item)) {
        PyRef inner = PyRef::steal(arrays_as_tensors(item));
        if (!inner || PyDict_SetItem(converted.get(), key, inner.get()) < 0) converted = PyRef{};
      }
    } else {
      // Tuples come back as lists; the fast-sequence macros read lists and tuples directly without
      // a further type check.
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
      converted = PyRef::steal(PyList_New(size));
      for (Py_ssize_t i = 0; converted && i < size; ++i) {
        PyObject* inner = arrays_as_tensors(PySequence_Fast_GET_ITEM(value, i));
        if (inner == nullptr) {
          converted = PyRef{};
        } else {
          // `PyList_SET_ITEM` steals `inner`; after a failure the slots not yet filled stay null,
          // which freeing a list tolerates.
          PyList_SET_ITEM(converted.get(), i, inner);
        }
      }
    }
    // Left on the success path and on both failure paths alike, so the guard stays balanced.
    Py_LeaveRecursiveCall();
    return converted.release();
  }
  // Anything else is tried as a buffer export: negative is an error already set, zero means the
  // object exports none.
  BufferExport export_view;
  const int exported = export_view.acquire(value);
  if (exported < 0) return nullptr;
  if (exported == 0) return Py_NewRef(value);  // the bridge refuses it with its own text
  const ElementView& elements = export_view.elements();
  // Room for count times item size, e.g. a 2×3 float32 array takes 6 × 4 = 24 bytes, filled
  // through `convert_buffer_elements` with the same dtype on both sides.
  std::vector<std::uint8_t> bytes(elements.count * elements.dtype.item_size());
  if (auto copied = convert_buffer_elements(elements, elements.dtype, ElementRoad::Plain, bytes); !copied) {
    copied.error().raise();
    return nullptr;
  }
  // The shape is widened to int64, as the tensor builder takes it.
  std::vector<std::int64_t> shape(elements.shape.begin(), elements.shape.end());
  return tensor_object_from_bytes(bytes, shape, elements.dtype.name());
}

// Normalised first so arrays inside the output reach the bridge as `Tensor`s; nullopt with the
// exception set when either step fails.
std::optional<PayloadValue> model_output(PyObject* value) {
  PyRef converted = PyRef::steal(arrays_as_tensors(value));
  if (!converted) return std::nullopt;
  return adapter_value_from_python(converted.get());
}

// Any iterable is accepted (list, tuple, generator); each item goes through the same conversion as
// a single output.
ModelResult<std::vector<PayloadValue>> values_of(PyObject* result) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(result));
  if (!iterator) return std::unexpected(python_failure());
  std::vector<PayloadValue> values;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    auto value = model_output(item.get());
    if (!value) return std::unexpected(python_failure());
    values.push_back(std::move(*value));
  }
  // `PyIter_Next` returns null both at the end and on an error, so the error indicator tells them
  // apart.
  if (PyErr_Occurred()) return std::unexpected(python_failure());
  return values;
}

// The number of actions in a chunk result: shape[0], else a dict's first value's length,
// else a list's or tuple's len; nothing when none of these applies.
std::optional<std::size_t> chunk_length(PyObject* value, int depth = 0) {
  // A dict whose first values nest past 64 levels yields nothing, and the caller falls back to the
  // horizon.
  if (depth > kMaxProbeDepth) return std::nullopt;
  // An array with shape (8, 7) gives 8; a missing attribute, an empty shape or a first entry that
  // is not an integer leaves an exception, cleared below.
  PyRef shape = PyRef::steal(PyObject_GetAttrString(value, "shape"));
  if (shape) {
    PyRef first = PyRef::steal(PySequence_GetItem(shape.get(), 0));
    PyRef index = first ? PyRef::steal(PyNumber_Index(first.get())) : PyRef{};
    if (index) {
      const Py_ssize_t n = PyLong_AsSsize_t(index.get());
      if (n >= 0) return static_cast<std::size_t>(n);
    }
  }
  PyErr_Clear();
  // A dict is measured by its first value in insertion order, e.g. {"arm": array of shape (8, 7),
  // ...} gives 8; an empty dict gives nothing.
  if (PyDict_Check(value)) {
    PyObject *key = nullptr, *first = nullptr;
    Py_ssize_t position = 0;
    if (!PyDict_Next(value, &position, &key, &first)) return std::nullopt;
    PyRef held = PyRef::borrow(first);
    return chunk_length(held.get(), depth + 1);
  }
  // A list of five actions gives 5; a negative length is an error, cleared before giving nothing.
  if (PyList_Check(value) || PyTuple_Check(value)) {
    const Py_ssize_t n = PyObject_Length(value);
    if (n >= 0) return static_cast<std::size_t>(n);
    PyErr_Clear();
  }
  return std::nullopt;
}

// Null when the request carries no environment metadata or lacks the space; callers turn that into
// an error.
const SpaceSpec* observation_space_of(const model::ValidatedPredict& request) {
  return request.env && request.env->observation_space ? &*request.env->observation_space : nullptr;
}

const SpaceSpec* action_space_of(const model::ValidatedPredict& request) {
  return request.env && request.env->action_space ? &*request.env->action_space : nullptr;
}

}  // namespace

// A null `info` gives an empty "episode_id" and a None "episode_seed"; requests with no single
// episode of their own use this.
PyObject* episode_context_to_python(const mpb::EpisodeInfo* info) {
  PyRef context = PyRef::steal(PyDict_New());
  if (!context) return nullptr;
  PyRef id = PyRef::steal(utf8_text(info != nullptr ? std::string_view(info->episode_id) : std::string_view()));
  PyRef seed = info != nullptr && info->seed ? PyRef::steal(PyLong_FromLongLong(*info->seed)) : PyRef::borrow(Py_None);
  // Interned keys: a text key made afresh for each predict costs more than the dict.
  PyObject* id_key = interned_name("episode_id");
  PyObject* seed_key = interned_name("episode_seed");
  if (!id || !seed || id_key == nullptr || seed_key == nullptr ||
      PyDict_SetItem(context.get(), id_key, id.get()) < 0 || PyDict_SetItem(context.get(), seed_key, seed.get()) < 0) {
    return nullptr;
  }
  return context.release();
}

// Calls `predict(observation, context)` and normalises its result as a single action.
ModelResult<PayloadValue> PyModelWorker::predict(PayloadValue input, const mpb::EpisodeInfo& info) {
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef observation = PyRef::steal(adapter_value_to_python(input));
  PyRef context = PyRef::steal(episode_context_to_python(&info));
  if (!observation || !context) return std::unexpected(python_failure());
  PyRef result = call(callables_.predict.get(), {observation.get(), context.get()});
  if (!result) return std::unexpected(python_failure());
  auto action = model_output(result.get());
  if (!action) return std::unexpected(python_failure());
  return std::move(*action);
}

ModelResult<std::optional<PayloadValue>> PyModelWorker::predict_chunk(PayloadValue input, std::uint32_t horizon,
                                                                      const mpb::EpisodeInfo& info) {
  // An absent `predict_chunk` answers as the callable returning None does: no chunk.
  if (!callables_.predict_chunk) return std::optional<PayloadValue>{};
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef observation = PyRef::steal(adapter_value_to_python(input));
  PyRef context = PyRef::steal(episode_context_to_python(&info));
  PyRef steps = PyRef::steal(PyLong_FromUnsignedLong(horizon));
  if (!observation || !context || !steps) return std::unexpected(python_failure());
  // Arguments go in the order observation, horizon as an int, context.
  PyRef result = call(callables_.predict_chunk.get(), {observation.get(), steps.get(), context.get()});
  if (!result) return std::unexpected(python_failure());
  if (result.get() == Py_None) return std::optional<PayloadValue>{};  // no chunk this time
  auto chunk = model_output(result.get());
  if (!chunk) return std::unexpected(python_failure());
  return std::optional<PayloadValue>{std::move(*chunk)};
}

ModelResult<std::vector<PayloadValue>> PyModelWorker::predict_batch(std::vector<PayloadValue> inputs,
                                                                    std::span<const mpb::EpisodeInfo> infos) {
  // Unlike the chunk corner, a missing batch callable is an error, not an empty answer.
  if (!callables_.predict_batch) return std::unexpected(CoreError::internal("predict_batch not implemented"));
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef observations = inputs_list(inputs);
  // Contexts are built only when the observations were, so at most one exception is pending at the
  // check below.
  PyRef contexts = observations ? contexts_list(infos) : PyRef{};
  if (!observations || !contexts) return std::unexpected(python_failure());
  PyRef result = call(callables_.predict_batch.get(), {observations.get(), contexts.get()});
  if (!result) return std::unexpected(python_failure());
  return values_of(result.get());
}

ModelResult<std::vector<PayloadValue>> PyModelWorker::predict_chunk_batch(std::vector<PayloadValue> inputs,
                                                                          std::uint32_t horizon,
                                                                          std::span<const mpb::EpisodeInfo> infos) {
  if (!callables_.predict_chunk_batch) {
    return std::unexpected(CoreError::internal("predict_chunk_batch not implemented"));
  }
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef observations = inputs_list(inputs);
  PyRef contexts = observations ? contexts_list(infos) : PyRef{};
  PyRef steps = PyRef::steal(PyLong_FromUnsignedLong(horizon));
  if (!observations || !contexts || !steps) return std::unexpected(python_failure());
  PyRef result = call(callables_.predict_chunk_batch.get(), {observations.get(), steps.get(), contexts.get()});
  if (!result) return std::unexpected(python_failure());
  return values_of(result.get());
}

ModelResult<std::vector<ValueTree>> PyModelWorker::predict_request(const model::ValidatedPredict& request) {
  // Decoding needs no Python; it runs before the lock is taken.
  std::vector<ValueTree> lanes;
  // A missing observation space is reported only after the lock is taken, since `worker_error`
  // raises a Python exception.
  if (request.observation && observation_space_of(request) != nullptr) {
    auto decoded = model::decode_request_observation(request, false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    lanes = std::move(*decoded);
  }
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  const SpaceSpec* observation_space = observation_space_of(request);
  if (request.observation && observation_space == nullptr) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "model worker requires observation space metadata"));
  }
  PyRef observation;
  // No lanes give None; one lane a single decoded value; several a batched value built over all
  // lanes.
  if (lanes.empty()) {
    observation = PyRef::borrow(Py_None);
  } else if (lanes.size() == 1) {
    observation = PyRef::steal(decode_value_to_python(lanes.front(), *observation_space, TensorLeafDecoder()));
  } else {
    observation = PyRef::steal(decode_batched_value(lanes, *observation_space, TensorBatchDecoder()));
  }
  // The episode context is given only for a one-lane request that carries its episode info;
  // otherwise the empty context is used.
  const bool one_lane = request.lanes == 1 && !request.episode_info.empty();
  PyRef context = PyRef::steal(episode_context_to_python(one_lane ? &request.episode_info.front() : nullptr));
  if (!observation || !context) return std::unexpected(python_failure());
  PyRef result = call(callables_.predict.get(), {observation.get(), context.get()});
  if (!result) return std::unexpected(python_failure());
  const SpaceSpec* action_space = action_space_of(request);
  if (action_space == nullptr) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "model worker requires action space metadata"));
  }
  // One lane is encoded as a single action; otherwise the result must split into `request.lanes`
  // actions.
  if (request.lanes == 1) {
    auto action = encode_python_value(result.get(), *action_space, false);
    if (!action) return std::unexpected(python_failure());
    return std::vector<ValueTree>{std::move(*action)};
  }
  auto actions = encode_batched_values(result.get(), *action_space, request.lanes, false);
  if (!actions) return std::unexpected(python_failure());
  return std::move(*actions);
}

ModelResult<model::PredictActions> PyModelWorker::predict_chunk_request(const model::ValidatedPredict& request,
                                                                        std::uint32_t horizon) {
  // Falls back to plain predict when the horizon is below 2, no `predict_chunk` is given, or the
  // request has more than one lane; that answer has no further steps.
  const std::uint32_t steps = std::max<std::uint32_t>(horizon, 1);
  if (horizon < 2 || !callables_.predict_chunk || request.lanes != 1) {
    auto actions = predict_request(request);
    if (!actions) return std::unexpected(std::move(actions.error()));
    return model::PredictActions{std::move(*actions), {}};
  }
  std::vector<ValueTree> lanes;
  if (observation_space_of(request) != nullptr) {
    auto decoded = model::decode_request_observation(request, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    lanes = std::move(*decoded);
  }
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  const SpaceSpec* observation_space = observation_space_of(request);
  const SpaceSpec* action_space = action_space_of(request);
  if (observation_space == nullptr) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "model worker requires observation space metadata"));
  }
  if (action_space == nullptr) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "model worker requires action space metadata"));
  }
  // Chunking uses the first lane only, so at least one must have been decoded.
  if (lanes.empty()) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "spec-less chunked predict received no observation lane"));
  }
  PyRef observation = PyRef::steal(decode_value_to_python(lanes.front(), *observation_space, TensorLeafDecoder()));
  PyRef context = PyRef::steal(
      episode_context_to_python(request.episode_info.empty() ? nullptr : &request.episode_info.front()));
  PyRef count = PyRef::steal(PyLong_FromUnsignedLong(steps));
  if (!observation || !context || !count) return std::unexpected(python_failure());
  PyRef result = call(callables_.predict_chunk.get(), {observation.get(), count.get(), context.get()});
  if (!result) return std::unexpected(python_failure());
  // The chunk length comes from the result, else the step count: with horizon 4 and a result of
  // shape (8, 7), eight actions are encoded.
  const std::size_t length = chunk_length(result.get()).value_or(steps);
  auto actions = encode_batched_values(result.get(), *action_space, length, false);
  if (!actions) return std::unexpected(python_failure());
  // With a declared `native_chunk` of 8, a corner returning four frames is refused here before
  // anything is executed.
  if (callables_.native_chunk && actions->size() != *callables_.native_chunk) {
    return std::unexpected(worker_error(
        PyExc_ValueError,
        fmt::format("model declares native_chunk={} but its chunk corner returned {} frames at execution_horizon={}: "
                    "return the WHOLE native chunk and let the runtime execute its prefix (do not slice to the "
                    "horizon), or drop the declaration",
                    *callables_.native_chunk, actions->size(), steps)));
  }
  // An empty chunk has no first action to answer with.
  if (actions->empty()) {
    return std::unexpected(
        worker_error(PyExc_ValueError, "predict_chunk returned an empty chunk; return at least one action"));
  }
  model::PredictActions chunk;
  chunk.first.push_back(std::move(actions->front()));
  // The first action answers now and at most `steps` − 1 more follow: eight actions at horizon 4
  // keep the first plus three, the last four are dropped.
  for (std::size_t t = 1; t < actions->size() && t < steps; ++t) chunk.further_steps.push_back({std::move((*actions)[t])});
  return chunk;
}

ModelResult<model::PredictActions> PyModelWorker::predict_spec_less(model::ValidatedPredict request,
                                                                    std::uint32_t horizon) {
  // The request is taken by value but used only through a const reference.
  return predict_chunk_request(request, horizon);
}

ModelResult<std::vector<model::PredictActions>> PyModelWorker::predict_spec_less_batch(
    std::vector<model::ValidatedPredict> requests) {
  // Without `predict_batch`, or with no requests, the base worker's behaviour applies.
  if (!callables_.predict_batch || requests.empty()) return ModelWorker::predict_spec_less_batch(std::move(requests));
  // Decoding needs no Python; it runs before the lock is taken.
  std::vector<ValueTree> lanes;
  for (const model::ValidatedPredict& request : requests) {
    // Decoding stops at the first request without an observation space; the size check after the
    // lock then reports it.
    if (observation_space_of(request) == nullptr) break;
    auto decoded = model::decode_request_observation(request, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Each request must decode to exactly one lane, so lane i matches request i.
    if (decoded->size() != 1) return std::unexpected(CoreError::internal("fused predict expects one lane per request"));
    lanes.push_back(std::move(decoded->front()));
  }
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  // Spaces come from the first request and are applied to every request in the batch.
  const SpaceSpec* observation_space = observation_space_of(requests.front());
  const SpaceSpec* action_space = action_space_of(requests.front());
  if (observation_space == nullptr || lanes.size() != requests.size()) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "model worker requires observation space metadata"));
  }
  if (action_space == nullptr) {
    return std::unexpected(worker_error(PyExc_RuntimeError, "model worker requires action space metadata"));
  }
  PyRef observations = PyRef::steal(PyList_New(0));
  PyRef contexts = PyRef::steal(PyList_New(0));
  if (!observations || !contexts) return std::unexpected(python_failure());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& info = requests[i].episode_info;
    PyRef observation = PyRef::steal(decode_value_to_python(lanes[i], *observation_space, TensorLeafDecoder()));
    PyRef context = PyRef::steal(episode_context_to_python(info.empty() ? nullptr : &info.front()));
    if (!observation || !context || PyList_Append(observations.get(), observation.get()) < 0 ||
        PyList_Append(contexts.get(), context.get()) < 0) {
      return std::unexpected(python_failure());
    }
  }
  PyRef result = call(callables_.predict_batch.get(), {observations.get(), contexts.get()});
  if (!result) return std::unexpected(python_failure());
  // The result must split into one action per request; each answer is that single action with no
  // further steps.
  auto actions = encode_batched_values(result.get(), *action_space, requests.size(), false);
  if (!actions) return std::unexpected(python_failure());
  std::vector<model::PredictActions> answers;
  answers.reserve(actions->size());
  for (ValueTree& action : *actions) answers.push_back(model::PredictActions{{std::move(action)}, {}});
  return answers;
}

// Called with the episode id as a str; its return value is discarded.
ModelResult<void> PyModelWorker::on_episode_end(std::string_view episode_id) {
  if (!callables_.on_episode_end) return {};
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef id = PyRef::steal(utf8_text(episode_id));
  if (!id) return std::unexpected(python_failure());
  PyRef result = call(callables_.on_episode_end.get(), {id.get()});
  if (!result) return std::unexpected(python_failure());
  return {};
}

// Called with no arguments; only failure matters.
ModelResult<void> PyModelWorker::on_close() {
  if (!callables_.on_close) return {};
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef result = call(callables_.on_close.get(), {});
  if (!result) return std::unexpected(python_failure());
  return {};
}

// None from the callable means no adapter; otherwise a dict with a required "plan" (an
// AdapterPlan), an optional "customs" dict of str keys, and optional "obs_encodings" and
// "action_encodings", where None counts as absent.
ModelResult<std::optional<model::RouteAdapter>> PyConfigureHook::configure(std::string_view, const EnvContract& env) {
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone());
  PyRef contract = PyRef::steal(wrap_env_contract(env));
  if (!contract) return std::unexpected(python_failure());
  PyRef answer = call(configure_.get(), {contract.get()});
  if (!answer) return std::unexpected(python_failure());
  if (answer.get() == Py_None) return std::optional<model::RouteAdapter>{};
  auto not_instance = [](PyObject* object) {
    raise_not_instance(object, "dict");
    return python_failure();
  };
  if (!PyDict_Check(answer.get())) return std::unexpected(not_instance(answer.get()));
  // A missing key gives null without an exception, so it is reported here with its own message.
  PyObject* plan_object = PyDict_GetItemString(answer.get(), "plan");  // borrowed
  if (plan_object == nullptr) return std::unexpected(worker_error(PyExc_ValueError, "served route is missing 'plan'"));
  auto plan = adapter_plan_of(plan_object);
  if (!plan) return std::unexpected(worker_error(PyExc_TypeError, "served route 'plan' is not an AdapterPlan"));

  std::map<std::string, PyCallable, std::less<>> customs;
  if (PyObject* given = PyDict_GetItemString(answer.get(), "customs")) {
    if (!PyDict_Check(given)) return std::unexpected(not_instance(given));
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(given, &position, &key, &value)) {
      // Custom names must be str; a key of another type is refused with TypeError.
      if (!PyUnicode_Check(key)) {
        raise_not_instance(key, "str");
        return std::unexpected(python_failure());
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) return std::unexpected(python_failure());
      customs.insert_or_assign(std::string(text, static_cast<std::size_t>(size)), PyCallable(PyRef::borrow(value)));
    }
  }
  auto encoding = [&](const char* name) {
    PyObject* given = PyDict_GetItemString(answer.get(), name);
    return given == nullptr || given == Py_None ? PyCallable() : PyCallable(PyRef::borrow(given));
  };
  PyCallable observation_encodings = encoding("obs_encodings");
  PyCallable action_encodings = encoding("action_encodings");
  // The contract's spaces are checked only after the answer has been parsed, so a malformed answer
  // is reported first.
  if (!env.observation_space) {
    return std::unexpected(worker_error(PyExc_ValueError, "env contract missing observation_space"));
  }
  if (!env.action_space) return std::unexpected(worker_error(PyExc_ValueError, "env contract missing action_space"));

  model::RouteAdapter route;
  route.plan = std::move(plan);
  route.observation_space = env.observation_space;
  route.action_space = env.action_space;
  // The hooks own the customs and encodings and are shared through the route.
  route.hooks = std::make_shared<PyRouteHooks>(
      PyCustomTransforms(std::move(customs)),
      PyCustomEncodings(std::move(observation_encodings), std::move(action_encodings)));
  return std::optional<model::RouteAdapter>{std::move(route)};
}

}  // namespace tovrel::python
