// The `PyModel` class. Its record keeps strong references to the callables and takes part
// in garbage collection, so a callable that refers back to its model is collected. `serve`
// runs the model server with a fresh engine; the local runs live in py_model_local_run.cpp.
#include "python/model/py_model.hpp"

#include <array>

#include "base/log.hpp"
#include "core/model/server/model_server.hpp"
#include "grpc/stream/client_completion_queue.hpp"
#include "python/model/shared_runtime.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/server/serve_options.hpp"
#include "python/server/termination_signals.hpp"
#include "python/model/stop_on_interrupts.hpp"
#include "runtime/async/block_on.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/native_class.hpp"
#include "python/lib/py_ref.hpp"
#include "python/model/py_model_worker.hpp"
#include "python/registration.hpp"
#include "python/telemetry/process_telemetry.hpp"
#include "python/model/py_model_local_run.hpp"
#include "python/telemetry/profiler.hpp"

namespace tovrel::python {
namespace {

// Positions of the callables, as the constructor takes them.
enum Callable : std::size_t {
  // These are the indices into `ModelRecord::callables` and into the constructor's values array.
  // They match the first seven `kConstructor` parameters, so an error message takes its name from
  // `kConstructor.parameters[index]`.
  kPredict,
  kConfigure,
  kOnEpisodeEnd,
  kOnClose,
  kPredictChunk,
  kPredictBatch,
  kPredictChunkBatch,
  // This count is seven, the size of the callables array. The constructor's `allow_fusion` and
  // `native_chunk` follow at positions 7 and 8.
  kCallableCount,
};

// The native value of each PyModel instance. It holds one strong reference per present callable.
// `model_traverse` visits those references and `clear` drops them, so the collector can break a
// cycle that runs through a callable.
struct ModelRecord {
  std::array<PyObject*, kCallableCount> callables{};  // strong references; null when absent
  // Absent when the constructor got None or nothing; otherwise a value up to 4294967295, checked
  // by `read_native_chunk`.
  std::optional<std::uint32_t> native_chunk;
  bool allow_fusion = true;
  std::shared_ptr<telemetry::Profiler> profiler;
  // The closes of this model's local runs that returned before their close had run.
  std::vector<async::Notification> closes_pending;

  ModelRecord() = default;
  // Exchanging the array with an empty one leaves the source owning nothing, so its destructor
  // releases no reference twice. `allocate_native` constructs the instance's record with this
  // constructor.
  ModelRecord(ModelRecord&& other) noexcept
      : callables(std::exchange(other.callables, {})),
        native_chunk(other.native_chunk),
        allow_fusion(other.allow_fusion),
        profiler(std::move(other.profiler)),
        closes_pending(std::move(other.closes_pending)) {}
  ModelRecord(const ModelRecord&) = delete;
  ModelRecord& operator=(const ModelRecord&) = delete;
  // Destruction releases references, so it must run under the interpreter lock.
  ~ModelRecord() { clear(); }

  // Py_CLEAR nulls each slot before dropping its reference. A record already cleared by tp_clear
  // therefore releases nothing again when it is destroyed.
  void clear() {
    for (PyObject*& callable : callables) Py_CLEAR(callable);
  }
};

const ModelRecord& record(PyObject* self) { return native_value<ModelRecord>(self); }

// Visits every held callable and the heap type that each instance references. Py_VISIT skips null
// slots and returns early when `visit` returns nonzero.
int model_traverse(PyObject* self, visitproc visit, void* arg) {
  for (PyObject* callable : record(self).callables) Py_VISIT(callable);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// After the collector clears a record its predict slot is null, and `build_model_engine` checks
// for that.
int model_clear(PyObject* self) {
  native_value<ModelRecord>(self).clear();
  return 0;
}

void model_dealloc(PyObject* self) {
  // Untracking comes first, so the collector never visits the object while its record is being
  // torn down.
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  native_value<ModelRecord>(self).~ModelRecord();
  type->tp_free(self);
  Py_DECREF(type);
}

// Only predict_fn is required. The order matches the Callable enum, followed by allow_fusion (7)
// and native_chunk (8).
constexpr Signature<9> kConstructor{"PyModel",
                                    {{{"predict_fn"},
                                      {"configure_fn", Default},
                                      {"on_episode_end", Default},
                                      {"on_close", Default},
                                      {"predict_chunk_fn", Default},
                                      {"predict_batch_fn", Default},
                                      {"predict_chunk_batch_fn", Default},
                                      {"allow_fusion", Default},
                                      {"native_chunk", Default}}}};

// Converts to an unsigned 64-bit value, then narrows it. For example, 4294967296 gives
// OverflowError, and the argument name is noted on it.
bool read_native_chunk(PyObject* value, std::optional<std::uint32_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::uint64_t chunk = 0;
  if (!convert_argument(value, "native_chunk", chunk)) return false;
  if (chunk > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_OverflowError, "native_chunk must be at most 4294967295");
    note_argument("native_chunk");
    return false;
  }
  out = static_cast<std::uint32_t>(chunk);
  return true;
}

// Parses positionals and keywords into nine slots. It checks the two options first, then each
// callable. On any failure the partly filled record is destroyed, which drops the references taken
// so far.
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 9> values{};
    if (!parse_tuple_arguments(kConstructor, args, kwargs, values)) return nullptr;
    ModelRecord model;
    if (values[7] != nullptr && !convert_argument(values[7], "allow_fusion", model.allow_fusion)) return nullptr;
    if (!read_native_chunk(values[8], model.native_chunk)) return nullptr;
    // A model that cannot predict would only fail on its first predict, after a server has
    // started or a run has begun: refuse it here.
    for (std::size_t index = 0; index < kCallableCount; ++index) {
      PyObject* given = values[index];
      // None counts as not given. For predict_fn, an absent value gets the TypeError "predict_fn
      // must be callable, got None".
      const bool absent = given == nullptr || given == Py_None;
      if (absent && index != kPredict) continue;
      if (absent || PyCallable_Check(given) == 0) {
        const char* name = kConstructor.parameters[index].name;
        PyErr_Format(PyExc_TypeError, "%s must be callable, got %.200s", name,
                     absent ? "None" : Py_TYPE(given)->tp_name);
        return nullptr;
      }
      model.callables[index] = Py_NewRef(given);
    }
    // Telemetry starts only after every check passes, and each successful construction creates its
    // own profiler.
    telemetry::init_process_telemetry("model_worker");
    model.profiler = telemetry::Profiler::create("model_worker");
    // `allocate_native` takes `model` by reference. When allocation fails, `model` still owns its
    // references and releases them on return.
    return allocate_native(type, std::move(model));
  });
}

constexpr Signature<2> kServe{"PyModel.serve", {{{"address"}, {"options", Default}}}};

constexpr std::string_view kServeGivenUp =
    "model server stopped without closing the model: a second termination signal gave up the drain and the close";

// Copies the options field by field; a missing token becomes an empty string given to AccessToken.
model::ModelServeOptions model_serve_options(const ServeOptions& given) {
  model::ModelServeOptions options;
  options.max_in_flight = given.max_in_flight;
  options.token = grpc_layer::AccessToken(given.token.value_or(std::string()));
  options.idle_timeout = given.idle_timeout;
  options.drain_timeout = given.drain_timeout;
  options.close_timeout = given.close_timeout;
  options.allow_remote_shutdown = given.allow_remote_shutdown;
  return options;
}

// Blocks, with the interpreter lock released, until the server has stopped (a permitted remote
// Shutdown, the idle time-out, SIGINT/SIGTERM or a failure), or a second SIGINT or SIGTERM gives
// up on the stop; each call builds its own engine.
PyObject* model_serve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    // address is required. When options is given and not None it must be a ServeOptions; otherwise
    // the downcast error gets the argument name noted.
    if (!parse_arguments(kServe, args, nargs, kwnames, values)) return nullptr;
    std::string address_text;
    if (!convert_argument(values[0], "address", address_text)) return nullptr;
    ServeOptions given;
    if (values[1] != nullptr && values[1] != Py_None) {
      const ServeOptions* options = downcast_serve_options(values[1]);
      if (options == nullptr) {
        note_argument("options");
        return nullptr;
      }
      given = *options;
    }
    std::optional<log::Span> span;
    // The span exists only when info logging for this target is enabled. It lasts until the call
    // returns, so it covers the whole serve.
    if (log::enabled("_tovrel::model", log::Level::info)) {
      span.emplace("tovrel.model.serve",
                   std::initializer_list<log::Field>{log::field("address", log::escape_for_log(address_text))});
    }
    // The address is checked before an engine is built, so a bad address costs nothing more.
    auto address = parse_listen_address(address_text);
    if (!address) return raise(PyExc_ValueError, "invalid address: " + address.error().message);
    auto engine = build_model_engine(self);
    if (!engine) return nullptr;
    auto loop = shared_model_runtime();
    if (!loop) return raise_core_error(loop.error());
    const auto started = std::chrono::steady_clock::now();
    // The outer error comes from the wait itself, and the inner one from the server's own result.
    std::optional<std::expected<std::expected<void, grpc_layer::CoreError>, async::WaitError>> outcome;
    grpc_layer::ShutdownSignal stop;
    auto options = model_serve_options(given);
    // The same CloseAbandon is shared with `stops`, so a second signal can give up the close
    // inside the running server.
    options.close_abandon = std::make_shared<model::CloseAbandon>();
    // Ctrl-C and SIGTERM (how containers are stopped) stop the server like a remote Shutdown:
    // what was admitted is answered, the model is closed, and a Ctrl-C is raised as
    // KeyboardInterrupt once serve has returned. A second signal of either kind gives up on
    // that stop at once: the close hook is not called any more.
    auto stops = std::make_shared<StopRequests>([stop](std::string_view reason) { stop.trigger(reason); },
                                                [abandon = options.close_abandon] { abandon->abandon(); });
    StopOnInterrupts interrupts(stops);
    async::BlockOptions waiting;
    // `block_on` asks this callback whether to keep waiting, which lets a Ctrl-C end the wait.
    waiting.keep_waiting = [&] { return interrupts.keep_waiting(); };
    {
      // The lock is released for the whole serve. The termination handlers are installed inside
      // this scope and restored before the lock is taken back.
      ReleasedLock released;
      TerminationSignals terminate((*loop)->context(), stops, TerminationSignals::Handled::terminate_only,
                                   "ModelServer");
      outcome.emplace(async::block_on((*loop)->executor(),
                                      model::serve_model(std::move(engine), std::move(*address), std::move(options),
                                                         stop),
                                      std::move(waiting)));
      terminate.restore();
    }
    const auto& profiler = record(self).profiler;
    // An interrupt takes precedence over any other outcome: the total time is recorded, but there
    // is no report.
    if (interrupts.interrupted()) {
      if (profiler) profiler->record("model.serve.total", std::chrono::steady_clock::now() - started, 0);
      interrupts.restore();
      return nullptr;
    }
    // A failed wait after a given-up stop is reported with `kServeGivenUp` rather than the wait's
    // own error.
    if (!*outcome && stops->given_up()) {  // a run that ended first reports its own outcome
      if (profiler) profiler->record("model.serve.total", std::chrono::steady_clock::now() - started, 0);
      return raise(PyExc_RuntimeError, std::string(kServeGivenUp));
    }
    if (!*outcome) return raise(PyExc_RuntimeError, "model server failed: " + outcome->error().to_string());
    if (!**outcome) {
      if (profiler) profiler->record("model.serve.total", std::chrono::steady_clock::now() - started, 0);
      return raise_core_error((*outcome)->error());
    }
    // Only a clean stop prints the profiler report; the failing paths just record the total time.
    if (profiler) {
      profiler->record("model.serve.total", std::chrono::steady_clock::now() - started, 0);
      profiler->report();
    }
    Py_RETURN_NONE;
  });
}

// Each docstring opens with a text signature and a "--" line, as CPython expects for
// `__text_signature__`. The table ends with a null entry and must stay static.
PyMethodDef model_methods[] = {
    {"serve", fast_call<model_serve>(), METH_FASTCALL | METH_KEYWORDS, "serve($self, address, options=None)\n--\n\n"},
    {"run_local", fast_call<model_run_local_call>(), METH_FASTCALL | METH_KEYWORDS,
     "run_local($self, env_address, execution_horizon=1, *, token=None)\n--\n\n"},
    {"run_local_for_episodes", fast_call<model_run_local_for_episodes_call>(), METH_FASTCALL | METH_KEYWORDS,
     "run_local_for_episodes($self, env_address, max_episodes, execution_horizon=1, seeds=None, "
     "max_episode_steps=None, max_episode_seconds=None, close_env=False, trial_index_base=None, *, "
     "token=None)\n--\n\n"
     "Runs the model against the environment served at env_address until max_episodes episodes are "
     "complete, and returns {\"episodes\": [...], \"telemetry\": [...]}. Each episode dict's \"index\" is "
     "its episode number (1-based; 0 for an episode the run could not label), seeds are signed 64-bit, "
     "and each telemetry row has op, component, metric, unit (\"ms\", \"bytes\" or \"count\"), count, avg, "
     "p50, p95 and p99 (percentile index ceil(q*(n-1)) of the sorted samples)."},
    {nullptr, nullptr, 0, nullptr},
};

// Traverse and clear are needed because records hold callables; `model_spec` adds
// Py_TPFLAGS_HAVE_GC to match.
PyType_Slot model_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(model_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(model_clear)},
    {Py_tp_doc, const_cast<char*>("PyModel(predict_fn, configure_fn=None, on_episode_end=None, on_close=None, "
                                  "predict_chunk_fn=None, predict_batch_fn=None, predict_chunk_batch_fn=None, "
                                  "allow_fusion=True, native_chunk=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_methods, model_methods},
    {0, nullptr},
};

PyType_Spec model_spec =
    native_class_spec<ModelRecord>("tovrel._tovrel.PyModel", model_slots, Constructible::Yes, Py_TPFLAGS_HAVE_GC);
// The class is created on first use, by `add_model_class` at import or by any downcast.
ClassCell model_cell(&model_spec);

// Takes a new reference for the engine, so a worker keeps its callable alive even if the record is
// cleared later. An absent slot gives an empty PyCallable.
PyCallable callable_at(const ModelRecord& model, Callable index) {
  PyObject* callable = model.callables[index];
  return callable == nullptr ? PyCallable() : PyCallable(PyRef::borrow(callable));
}

}  // namespace

// Checks that the object is a PyModel that still has predict_fn and fetches the shared blocking
// pool. It then builds a ModelEngine around a PyModelWorker holding the other callables and
// options. configure gets its own hook, and only when it was given.
std::shared_ptr<model::ModelEngine> build_model_engine(PyObject* object, ModelCodePlace place) {
  auto* model = downcast_native<ModelRecord>(model_cell, object);
  if (model == nullptr) return nullptr;
  if (model->callables[kPredict] == nullptr) {  // cleared by the collector while still reachable
    raise(PyExc_RuntimeError, "PyModel has no predict_fn");
    return nullptr;
  }
  auto shared = shared_blocking_pool();
  if (!shared) {
    raise(PyExc_RuntimeError, shared.error().message());
    return nullptr;
  }
  asio::any_io_executor pool = (*shared)->executor();
  model::HandOffHooks hooks{.seat = shared_blocking_seat()};
  // Only this place installs the client-queue hand-back hooks.
  if (place == ModelCodePlace::waking_queue_driver) {
    hooks.expecting = grpc_layer::expect_client_queue_hand_back;
    hooks.handed_back = grpc_layer::wake_client_queue_caller;
  }
  ModelCallables callables{callable_at(*model, kPredict),      callable_at(*model, kPredictChunk),
                           callable_at(*model, kPredictBatch), callable_at(*model, kPredictChunkBatch),
                           callable_at(*model, kOnEpisodeEnd), callable_at(*model, kOnClose),
                           model->native_chunk,                model->allow_fusion};
  std::shared_ptr<model::ConfigureHook> configure;
  if (PyCallable hook = callable_at(*model, kConfigure)) configure = std::make_shared<PyConfigureHook>(std::move(hook));
  return std::make_shared<model::ModelEngine>(std::make_shared<PyModelWorker>(std::move(callables)),
                                              std::move(configure), std::move(pool), std::move(hooks));
}

// Drops the closes that have already fired, then returns a copy of the rest; the record keeps its
// own list.
std::vector<async::Notification> pending_closes(PyObject* model) {
  auto& pending = native_value<ModelRecord>(model).closes_pending;
  std::erase_if(pending, [](const async::Notification& closed) { return closed.is_notified(); });
  return pending;
}

void add_pending_close(PyObject* model, async::Notification closed) {
  // Closes already notified are never stored.
  if (!closed.is_notified()) native_value<ModelRecord>(model).closes_pending.push_back(std::move(closed));
}

std::shared_ptr<telemetry::Profiler> model_profiler(PyObject* object) {
  // Sets TypeError and returns null for an object that is not a PyModel; otherwise it shares the
  // record's profiler pointer.
  auto* model = downcast_native<ModelRecord>(model_cell, object);
  return model == nullptr ? nullptr : model->profiler;
}

int add_model_class(PyObject* module) { return add_class(module, model_cell); }

int register_model_classes(PyObject* module) { return add_model_class(module); }

}  // namespace tovrel::python
