// Entry points into the model engine for the Python tests, as `model_engine`: PyModel and
// AdapterPlan (this module's own copies of the classes, so plans and contracts made here are
// recognised), adapters_resolve, and build/resolve/predict/grouped/episode_end/close over an
// engine held in a capsule. A predict goes the way a served one will: validated, run on the
// engine's blocking pool, its reply encoded against the action space and decoded back to
// numpy per lane. Failures raise RuntimeError with the error's text.
#include <memory>

#include "core/model/engine/engine.hpp"
#include "grpc/wire/leaves/leaf_decoder.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"
#include "python/adapters/adapter_bindings.hpp"
#include "python/adapters/adapter_values.hpp"
#include "python/model/shared_runtime.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/module_registry.hpp"
#include "python/model/py_model.hpp"
#include "python/model/py_model_worker.hpp"
#include "python/spaces/env_contract_object.hpp"
#include "python/values/batched_values.hpp"
#include "python/values/python_builders.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"
#include "runtime/async/block_on.hpp"

namespace tovrel::python {
namespace {

using model::ModelEngine;
namespace mpb = pb::model_v1;
// Name that PyCapsule_GetPointer checks; an object not made by build under this name fails the
// lookup with a Python error set.
constexpr const char* kEngineCapsule = "tovrel.model_engine";

// Every entry point takes the engine as this capsule; a null return means a Python exception is
// already set, so the caller just returns null.
std::shared_ptr<ModelEngine>* engine_of(PyObject* capsule) {
  return static_cast<std::shared_ptr<ModelEngine>*>(PyCapsule_GetPointer(capsule, kEngineCapsule));
}

// Returns nullptr so a call site can write return raise_error(...) inside a function that returns
// PyObject*.
std::nullptr_t raise_error(const model::CoreError& error) { return raise(PyExc_RuntimeError, error.message()); }

// Runs an engine operation on the model loop with the interpreter lock released.
template <typename T>
std::optional<T> wait(asio::awaitable<T> operation) {
  // The shared model runtime supplies the executor; if it can't be obtained, its error is raised
  // and the operation never runs.
  auto loop = shared_model_runtime();
  if (!loop) {
    raise_error(loop.error());
    return std::nullopt;
  }
  // Declared before the released-lock block, so it needs an initial value until block_on assigns
  // the real outcome.
  std::expected<T, async::WaitError> result = std::unexpected(async::WaitError::Kind::closed);
  {
    // The interpreter lock is released for the whole blocking wait so other threads can take it
    // while this one blocks; it is held again before any Python error is raised below.
    ReleasedLock released;
    result = async::block_on((*loop)->executor(), std::move(operation));
  }
  // Only a failed wait is reported here; the operation's own result, often an expected itself,
  // goes back to the caller, which is why callers check two layers such as !answer and then
  // !*answer.
  if (!result) {
    raise(PyExc_RuntimeError, result.error().to_string());
    return std::nullopt;
  }
  return std::move(*result);
}

// Casts a fast-call function to PyCFunction through a plain function pointer for the method table;
// the METH_FASTCALL flag tells Python the real signature.
template <auto Function>
PyCFunction fast_call() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

PyObject* build(PyObject*, PyObject* model) {
  return guarded([&]() -> PyObject* {
    auto engine = build_model_engine(model);
    if (!engine) return nullptr;
    // The shared_ptr lives on the heap so the capsule can hold a stable pointer to it; the
    // destructor lambda deletes it when the capsule is collected.
    auto owned = std::make_unique<std::shared_ptr<ModelEngine>>(std::move(engine));
    PyObject* capsule = PyCapsule_New(owned.get(), kEngineCapsule, [](PyObject* object) {
      delete static_cast<std::shared_ptr<ModelEngine>*>(PyCapsule_GetPointer(object, kEngineCapsule));
    });
    // Ownership passes to the capsule only once it exists; if PyCapsule_New fails, the unique_ptr
    // frees the engine holder.
    if (capsule != nullptr) owned.release();
    return capsule;
  });
}

PyObject* worker_flags(PyObject*, PyObject* capsule) {
  return guarded([&]() -> PyObject* {
    auto* engine = engine_of(capsule);
    if (engine == nullptr) return nullptr;
    const model::ModelWorker& worker = (*engine)->worker();
    auto chunk = worker.native_chunk();
    // native_chunk uses N because both branches make a new reference that the dict takes over,
    // while the booleans use O, which adds its own reference.
    return Py_BuildValue("{s:O,s:O,s:O,s:O,s:N}", "has_chunk", worker.has_predict_chunk() ? Py_True : Py_False,
                         "has_batch", worker.has_predict_batch() ? Py_True : Py_False, "has_chunk_batch",
                         worker.has_predict_chunk_batch() ? Py_True : Py_False, "supports_fusion",
                         worker.allows_fusion() ? Py_True : Py_False, "native_chunk",
                         chunk ? PyLong_FromUnsignedLong(*chunk) : Py_NewRef(Py_None));
  });
}

// resolve(engine, env_id, contract, horizon=1, delivers_history=False) -> {"native_chunk", "history"}
constexpr Signature<5> kResolve{
    "resolve", {{{"engine"}, {"env_id"}, {"contract"}, {"horizon", Default}, {"delivers_history", Default}}}};
PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 5> values{};
    if (!parse_arguments(kResolve, args, nargs, kwnames, values)) return nullptr;
    auto* engine = engine_of(values[0]);
    std::string env_id;
    std::int64_t horizon = 1;
    bool delivers = false;
    // The contract is read only once the capsule resolved, so a bad capsule and a bad contract
    // both end in the single null return with the Python error already set.
    const EnvContract* contract = engine ? downcast_env_contract(values[2]) : nullptr;
    // horizon and delivers_history keep 1 and false when absent, because only non-null slots are
    // converted.
    if (contract == nullptr || !convert_argument(values[1], "env_id", env_id) ||
        (values[3] && !convert_argument(values[3], "horizon", horizon)) ||
        (values[4] && !convert_argument(values[4], "delivers_history", delivers))) {
      return nullptr;
    }
    auto resolver = (*engine)->adapter_resolver();
    if (!resolver) return raise(PyExc_RuntimeError, "the model has no configure_fn");
    auto answer = wait(resolver->resolve_adapter(env_id, *contract, static_cast<std::uint32_t>(horizon), delivers));
    if (!answer) return nullptr;
    if (!*answer) return raise_error(answer->error());
    PyRef history = PyRef::borrow(Py_None);
    // history stays None unless the resolved adapter carries history, in which case it becomes a
    // list of its key strings in their order.
    if ((*answer)->history) {
      history = PyRef::steal(PyList_New(0));
      for (const auto& key : (*answer)->history->keys) {
        PyRef text = PyRef::steal(utf8_text(key));
        if (!text || PyList_Append(history.get(), text.get()) < 0) return nullptr;
      }
    }
    auto chunk = (*answer)->native_chunk;
    // history uses O, so the dict adds a reference and the local PyRef drops its own; native_chunk
    // uses N as in worker_flags.
    return Py_BuildValue("{s:N,s:O}", "native_chunk", chunk ? PyLong_FromUnsignedLong(*chunk) : Py_NewRef(Py_None),
                         "history", history.get());
  });
}

// The predict a runtime would send: observation of all lanes on the wire, one episode per lane.
std::optional<model::ValidatedPredict> make_predict(PyObject* env_id_object, PyObject* contract_object,
                                                    PyObject* observation, PyObject* ids_object,
                                                    PyObject* step_object) {
  // On any failure this returns nullopt with a Python exception already set, so callers only need
  // to return null.
  std::string env_id;
  std::vector<std::string> ids;
  std::optional<std::int64_t> step;
  const EnvContract* contract = downcast_env_contract(contract_object);
  if (contract == nullptr || !convert_argument(env_id_object, "env_id", env_id) ||
      !convert_argument(step_object, "step", step)) {
    return std::nullopt;
  }
  PyRef sequence = PyRef::steal(PySequence_Fast(ids_object, "episode_ids must be a sequence"));
  if (!sequence) return std::nullopt;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    std::string id;
    if (!convert_argument(PySequence_Fast_GET_ITEM(sequence.get(), i), "episode_ids", id)) return std::nullopt;
    ids.push_back(std::move(id));
  }
  mpb::PredictRequest request;
  request.context = mpb::AdapterContext{"session", env_id, "request"};
  // Each id becomes one episode entry with no seed, and the number of ids sets the lane count used
  // for encoding.
  for (auto& id : ids) request.episode_info.push_back({std::move(id), std::nullopt});
  request.step = step;
  // The observation is encoded only when one is given and the contract has an observation space;
  // otherwise the request carries none.
  if (observation != Py_None && contract->observation_space) {
    const SpaceSpec& space = *contract->observation_space;
    std::optional<std::vector<ValueTree>> lanes;
    // One id means observation is a single unbatched value; with more ids it is encoded as a batch
    // across ids.size() lanes.
    if (ids.size() == 1) {
      auto lane = encode_python_value(observation, space, false);
      if (lane) lanes = std::vector<ValueTree>{std::move(*lane)};
    } else {
      lanes = encode_batched_values(observation, space, ids.size(), false);
    }
    if (!lanes) return std::nullopt;
    // All lanes are packed into one wire value against the space, the form a runtime sends.
    auto wire_value = wire::encode_space_value(std::span<const ValueTree>(*lanes), space);
    if (!wire_value) {
      raise(PyExc_ValueError, wire_value.error().to_string());
      return std::nullopt;
    }
    request.observation = std::move(*wire_value);
  }
  auto validated = model::validate_model_request(std::move(request));
  if (!validated) {
    raise_error(validated.error());
    return std::nullopt;
  }
  // The contract is attached after validation as a shared copy, so the engine and encode_reply can
  // read its action space.
  validated->env = std::make_shared<const EnvContract>(*contract);
  return std::move(*validated);
}

// [[lane actions of step 0], [lane actions of step 1], ...] as numpy values.
PyObject* reply_to_python(const mpb::PredictResponse& response, const SpaceSpec& space, std::size_t lanes) {
  // Each step of the response decodes to one ValueTree per lane, then each lane to a Python value;
  // with 2 lanes and 3 steps the result is a list of 3 lists of 2 items.
  PyRef steps = PyRef::steal(PyList_New(0));
  if (!steps) return nullptr;
  for (const auto& step : response.actions) {
    auto decoded = wire::decode_space_value(step, space, lanes);
    if (!decoded) return raise(PyExc_RuntimeError, decoded.error().to_string());
    PyRef row = PyRef::steal(PyList_New(0));
    if (!row) return nullptr;
    for (const ValueTree& lane : *decoded) {
      PyRef value = PyRef::steal(decode_value_to_python(lane, space, NumpyLeafDecoder(false)));
      if (!value || PyList_Append(row.get(), value.get()) < 0) return nullptr;
    }
    if (PyList_Append(steps.get(), row.get()) < 0) return nullptr;
  }
  return steps.release();
}

model::ModelResult<mpb::PredictResponse> encode_reply(model::ModelResult<model::PredictActions> actions,
                                                      const model::ValidatedPredict& shape) {
  // An engine failure passes through unchanged, and a missing action space is reported as a model
  // error before any encoding.
  if (!actions) return std::unexpected(std::move(actions.error()));
  if (!shape.env->action_space) return std::unexpected(model::CoreError::model("action space spec is missing", false));
  // The actions are encoded with the request's lanes, action space and context, so reply_to_python
  // then checks the full encode and decode round trip.
  return model::encode_predict_response(*actions, shape.lanes, *shape.env->action_space, shape.context);
}

// predict(engine, env_id, contract, observation, episode_ids, step=None)
constexpr Signature<6> kPredict{
    "predict", {{{"engine"}, {"env_id"}, {"contract"}, {"observation"}, {"episode_ids"}, {"step", Default}}}};
PyObject* predict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 6> values{};
    if (!parse_arguments(kPredict, args, nargs, kwnames, values)) return nullptr;
    auto* engine = engine_of(values[0]);
    if (engine == nullptr) return nullptr;
    auto request = make_predict(values[1], values[2], values[3], values[4], values[5]);
    if (!request) return nullptr;
    // shape copies context, lanes and env before the request is moved into the engine, because
    // encode_reply and reply_to_python still need them afterwards.
    model::ValidatedPredict shape;
    shape.context = request->context;
    shape.lanes = request->lanes;
    shape.env = request->env;
    // An empty result here means the wait itself failed; an engine error comes back inside actions
    // and is raised through encode_reply.
    auto actions = wait((*engine)->predict(std::move(*request)));
    if (!actions) return nullptr;
    auto reply = encode_reply(std::move(*actions), shape);
    if (!reply) return raise_error(reply.error());
    // action_space is present here, since encode_reply already returned an error when it was
    // missing.
    return reply_to_python(*reply, *shape.env->action_space, shape.lanes);
  });
}

// grouped(engine, [(env_id, contract, observation, episode_ids[, step]), ...]) -> one list of
// steps or one error text per group.
PyObject* grouped(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // Positional only; each group tuple has four items or five, the fifth being the step, and a
    // missing step is passed on as null.
    if (nargs != 2) return raise(PyExc_TypeError, "grouped(engine, groups)");
    auto* engine = engine_of(args[0]);
    if (engine == nullptr) return nullptr;
    PyRef groups = PyRef::steal(PySequence_Fast(args[1], "groups must be a sequence"));
    if (!groups) return nullptr;
    std::vector<model::ValidatedPredict> requests, shapes;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(groups.get()); ++i) {
      PyObject* group = PySequence_Fast_GET_ITEM(groups.get(), i);
      if (!PyTuple_Check(group) || PyTuple_GET_SIZE(group) < 4) return raise(PyExc_TypeError, "group tuple");
      // A group that fails to build aborts the whole call before anything reaches the engine.
      auto request = make_predict(PyTuple_GET_ITEM(group, 0), PyTuple_GET_ITEM(group, 1), PyTuple_GET_ITEM(group, 2),
                                  PyTuple_GET_ITEM(group, 3),
                                  PyTuple_GET_SIZE(group) > 4 ? PyTuple_GET_ITEM(group, 4) : nullptr);
      if (!request) return nullptr;
      model::ValidatedPredict shape;
      shape.context = request->context;
      shape.lanes = request->lanes;
      shape.env = request->env;
      // shapes stays index-aligned with requests, so outcome i is encoded with group i's lanes and
      // action space.
      shapes.push_back(std::move(shape));
      requests.push_back(std::move(*request));
    }
    // All groups go to the engine in one grouped_predict, and its outcomes are read back by index
    // against shapes.
    auto outcomes = wait((*engine)->grouped_predict(std::move(requests)));
    if (!outcomes) return nullptr;
    PyRef results = PyRef::steal(PyList_New(0));
    for (std::size_t i = 0; i < outcomes->size(); ++i) {
      auto reply = encode_reply(std::move((*outcomes)[i]), shapes[i]);
      // A group whose engine result or reply encoding fails becomes its error text in the list, so
      // other groups still return steps; a failure while decoding to Python still fails the whole
      // call.
      PyRef item = reply ? PyRef::steal(reply_to_python(*reply, *shapes[i].env->action_space, shapes[i].lanes))
                         : PyRef::steal(utf8_text(reply.error().message()));
      if (!item || PyList_Append(results.get(), item.get()) < 0) return nullptr;
    }
    return results.release();
  });
}

PyObject* episode_end(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // Positional only: engine, env_id and a sequence of episode ids, where the first id that fails
    // to convert aborts with that converter's error.
    if (nargs != 3) return raise(PyExc_TypeError, "episode_end(engine, env_id, episode_ids)");
    auto* engine = engine_of(args[0]);
    std::string env_id;
    std::vector<std::string> ids;
    if (engine == nullptr || !convert_argument(args[1], "env_id", env_id)) return nullptr;
    PyRef sequence = PyRef::steal(PySequence_Fast(args[2], "episode_ids must be a sequence"));
    if (!sequence) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
      std::string id;
      if (!convert_argument(PySequence_Fast_GET_ITEM(sequence.get(), i), "episode_ids", id)) return nullptr;
      ids.push_back(std::move(id));
    }
    // The first check covers the wait, the second the engine's own result for ending those
    // episodes.
    auto ended = wait((*engine)->on_episode_end(env_id, std::move(ids)));
    if (!ended) return nullptr;
    if (!*ended) return raise_error(ended->error());
    Py_RETURN_NONE;
  });
}

PyObject* close(PyObject*, PyObject* capsule) {
  return guarded([&]() -> PyObject* {
    auto* engine = engine_of(capsule);
    if (engine == nullptr) return nullptr;
    // Same two layers as episode_end: a failed wait, then the engine's own close result.
    auto closed = wait((*engine)->on_close());
    if (!closed) return nullptr;
    if (!*closed) return raise_error(closed->error());
    Py_RETURN_NONE;
  });
}

PyObject* release(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) return raise(PyExc_TypeError, "release(engine, env_id)");
    auto* engine = engine_of(args[0]);
    std::string env_id;
    if (engine == nullptr || !convert_argument(args[1], "env_id", env_id)) return nullptr;
    auto resolver = (*engine)->adapter_resolver();
    if (!resolver) return raise(PyExc_RuntimeError, "the model has no configure_fn");
    // Only a failed wait raises here; the result of release_adapter itself is not inspected.
    if (!wait(resolver->release_adapter(env_id))) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* held(PyObject*, PyObject* capsule) {
  return guarded([&]() -> PyObject* {
    auto* engine = engine_of(capsule);
    if (engine == nullptr) return nullptr;
    // An engine with no held totals reports (0, 0); the third item is whatever take_adapter_ns
    // returns at this call.
    auto totals = (*engine)->held_totals().value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(totals.first),
                         static_cast<unsigned long long>(totals.second),
                         static_cast<unsigned long long>((*engine)->take_adapter_ns()));
  });
}

// worker_predict_batch(engine, inputs): the batch value form with one empty context per input.
PyObject* worker_predict_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) return raise(PyExc_TypeError, "worker_predict_batch(engine, inputs)");
    auto* engine = engine_of(args[0]);
    if (engine == nullptr) return nullptr;
    PyRef sequence = PyRef::steal(PySequence_Fast(args[1], "inputs must be a sequence"));
    if (!sequence) return nullptr;
    std::vector<adapters::PayloadValue> inputs;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
      auto value = adapter_value_from_python(PySequence_Fast_GET_ITEM(sequence.get(), i));
      if (!value) return nullptr;
      inputs.push_back(std::move(*value));
    }
    // One default EpisodeInfo per input, so each batch entry gets an empty context.
    std::vector<mpb::EpisodeInfo> infos(inputs.size());
    model::ModelResult<std::vector<adapters::PayloadValue>> result = std::vector<adapters::PayloadValue>{};
    {
      // The worker is called directly on this thread with the lock released, not through wait and
      // the model loop.
      ReleasedLock released;
      result = (*engine)->worker().predict_batch(std::move(inputs), infos);
    }
    // Worker errors raise RuntimeError; on success each returned value is converted back in order.
    if (!result) return raise_error(result.error());
    PyRef list = PyRef::steal(PyList_New(0));
    for (const auto& value : *result) {
      PyRef item = PyRef::steal(adapter_value_to_python(value));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* context(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // With no arguments the context is built for a null episode; otherwise episode_id and an
    // optional seed fill an EpisodeInfo that is passed by address.
    if (nargs == 0) return episode_context_to_python(nullptr);
    mpb::EpisodeInfo info;
    if (!convert_argument(args[0], "episode_id", info.episode_id)) return nullptr;
    if (nargs > 1 && !convert_argument(args[1], "seed", info.seed)) return nullptr;
    return episode_context_to_python(&info);
  });
}

// Forwards unchanged to adapters_resolve_entry, with this sub-module as the module argument.
PyObject* resolve_plan(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return adapters_resolve_entry(module, args, nargs, kwnames);
}

// Entries flagged only METH_FASTCALL get no keyword names, so grouped, episode_end, release,
// worker_predict_batch and context take positional arguments only.
PyMethodDef functions[] = {
    {"build", build, METH_O, nullptr},
    {"worker_flags", worker_flags, METH_O, nullptr},
    {"resolve", fast_call<resolve>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"predict", fast_call<predict>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"grouped", fast_call<grouped>(), METH_FASTCALL, nullptr},
    {"episode_end", fast_call<episode_end>(), METH_FASTCALL, nullptr},
    {"release", fast_call<release>(), METH_FASTCALL, nullptr},
    {"close", close, METH_O, nullptr},
    {"held", held, METH_O, nullptr},
    {"worker_predict_batch", fast_call<worker_predict_batch>(), METH_FASTCALL, nullptr},
    {"context", fast_call<context>(), METH_FASTCALL, nullptr},
    {"adapters_resolve", fast_call<resolve_plan>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions and this module's own model and adapter-plan classes to a sub-module, then
// attaches it as model_engine; on any failure -1 is returned and PyRef drops the sub-module.
int register_model_engine_probes(PyObject* module) {
  PyRef probes = PyRef::steal(PyModule_New("_tovrel_values_testing.model_engine"));
  if (!probes || PyModule_AddFunctions(probes.get(), functions) < 0 || add_model_class(probes.get()) < 0 ||
      register_adapter_plan_class(probes.get()) < 0) {
    return -1;
  }
  return PyModule_AddObjectRef(module, "model_engine", probes.get());
}

}  // namespace tovrel::python
