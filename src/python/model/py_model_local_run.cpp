#include "python/model/py_model_local_run.hpp"

#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/model/local_run/local_run.hpp"
#include "grpc/client/client.hpp"
#include "grpc/errors/duration_text.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/interruptible_call.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/py_ref.hpp"
#include "python/model/py_model.hpp"
#include "python/model/shared_runtime.hpp"
#include "runtime/driver/seeds.hpp"

namespace tovrel::python {
namespace {

using model::LocalRunOptions;
using runtime::RouteOutcome;
using RunResult = std::expected<RouteOutcome, grpc_layer::CoreError>;

asio::awaitable<RunResult> run_and_signal(std::shared_ptr<model::ModelEngine> engine, LocalRunOptions options,
                                          runtime::CancelToken cancel, async::Notification done) {
  auto running = model::run_local_model(std::move(engine), std::move(options), std::move(cancel));
  RunResult result = co_await std::move(running);
  done.notify();
  co_return result;
}

// After the first Ctrl-C: true while no second one has come. Takes the interpreter lock for
// the signal check; a second interrupt is dropped (the first is the one raised).
bool no_second_interrupt() {
  AcquiredLock lock;
  if (!lock.held()) return false;
  const bool interrupted = PyErr_CheckSignals() != 0;
  if (interrupted) PyErr_Clear();
  return !interrupted;
}

// The run on the calling thread: its route and its environment replies (this thread drives the
// client completion queue while it waits), while the model's callables run on the blocking
// pool, whose hand-backs wake this thread. So no signal ever lands in the model's code: a
// Ctrl-C is seen at a tick of the wait. The first cancels the route instead of abandoning it:
// the callable running then finishes, no other starts, the route stops at its next
// cancellation point and the model is closed, and only then is the interpreter's exception
// raised again; a predict that outlasts its time-out is waited for no longer, as without the
// Ctrl-C (the run returns and the model is closed behind it). A second one stops the waiting and raises at once; the run
// goes on to its end on a thread of its own, the model's calls given up (none keeps a pool
// thread), and the model is closed behind the callable still running (if the process lives
// that long). A run that returns before the model is closed leaves that close with the PyModel
// (`model_object`), for its next run to wait for.
std::optional<RouteOutcome> run_blocking(PyObject* model_object, std::shared_ptr<model::ModelEngine> engine,
                                         LocalRunOptions options) {
  auto loop = shared_model_runtime();
  if (!loop) return raise_core_error(loop.error()), std::nullopt;
  options.serial_executor = true;  // block_on_interruptible runs it on this thread's own context
  runtime::CancelToken cancel;
  async::Notification done;
  async::Notification closed = options.closed;
  auto outcome = block_on_interruptible<RouteOutcome>(run_and_signal(engine, std::move(options), cancel, done),
                                                      std::nullopt);
  add_pending_close(model_object, closed);
  switch (outcome.kind) {
    case InterruptibleOutcome<RouteOutcome>::Kind::Done:
      if (*outcome.result) return std::move(**outcome.result);
      raise_core_error(outcome.result->error());
      return std::nullopt;
    case InterruptibleOutcome<RouteOutcome>::Kind::Interrupted: {
      // The abandoned run goes on on a thread of its own until the cancellation ends it. No
      // model callable starts from here on, not even the next of the lanes that the running
      // one shares a trip to the pool with; the close still runs after the running one.
      engine->stop_calls();
      cancel.notify();
      async::BlockOptions waiting;
      waiting.keep_waiting = no_second_interrupt;
      bool ended = false;
      {
        ReleasedLock released;
        ended = async::block_on((*loop)->executor(), done.wait(), std::move(waiting)).has_value();
      }
      if (!ended) engine->abandon_calls();
      outcome.exception->restore();
      return std::nullopt;
    }
    case InterruptibleOutcome<RouteOutcome>::Kind::TimedOut:
      break;
  }
  raise(PyExc_RuntimeError, "local run ended without a result");
  return std::nullopt;
}

asio::awaitable<std::expected<bool, grpc_layer::CoreError>> all_raised(std::vector<async::Notification> closes) {
  for (const async::Notification& closed : closes) {
    auto waiting = closed.wait();
    (void)co_await std::move(waiting);
  }
  co_return true;
}

// A run never starts beside the close of an earlier run of the same model: it waits for that
// close (a call the earlier run gave up on has still to return), at most the predict time-out.
bool wait_for_earlier_closes(PyObject* model_object) {
  auto pending = pending_closes(model_object);
  if (pending.empty()) return true;
  auto loop = shared_model_runtime();
  if (!loop) return raise_core_error(loop.error()), false;
  const async::Duration limit = model::local_predict_timeout();
  auto outcome = block_on_interruptible<bool>(**loop, all_raised(std::move(pending)), limit);
  switch (outcome.kind) {
    case InterruptibleOutcome<bool>::Kind::Done:
      if (*outcome.result) return true;
      raise_core_error(outcome.result->error());
      return false;
    case InterruptibleOutcome<bool>::Kind::Interrupted:
      outcome.exception->restore();
      return false;
    case InterruptibleOutcome<bool>::Kind::TimedOut:
      break;
  }
  raise(PyExc_TimeoutError, "an earlier run of this model is still closing after " + grpc_layer::format_duration(limit) +
                                ": a model call that run gave up on has not returned");
  return false;
}

double first_avg(const runtime::TelemetrySummary& telemetry, std::string_view op) {
  for (const auto& metric : telemetry.metrics) {
    if (metric.op == op && metric.metric == "rpc.total") return metric.avg;
  }
  return 0.0;
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int status = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

PyObject* optional_int(const std::optional<std::int64_t>& value) {
  return value ? PyLong_FromLongLong(*value) : Py_NewRef(Py_None);
}
PyObject* optional_uint(const std::optional<std::uint64_t>& value) {
  return value ? PyLong_FromUnsignedLongLong(*value) : Py_NewRef(Py_None);
}

PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// {"episodes": [...], "telemetry": [...]}: one dict per finished episode, "index" holding its
// episode number (1-based; 0 for an episode the route could not label), and one per metric.
PyObject* episode_result_to_dict(const RouteOutcome& outcome) {
  const double predict_ms = first_avg(outcome.telemetry, "model.predict");
  const double step_ms = first_avg(outcome.telemetry, "env.step");
  PyRef episodes = PyRef::steal(PyList_New(0));
  if (!episodes) return nullptr;
  for (const runtime::EpisodeSummary& summary : outcome.episode_summaries) {
    PyRef entry = PyRef::steal(PyDict_New());
    if (!entry) return nullptr;
    PyObject* dict = entry.get();
    const bool ok =
        set_item(dict, "index", PyLong_FromLongLong(summary.number)) &&
        set_item(dict, "env_index", PyLong_FromLong(summary.env_index)) &&
        set_item(dict, "seed", optional_int(summary.seed)) &&
        set_item(dict, "trial", optional_uint(summary.trial_index)) &&
        set_item(dict, "steps", PyLong_FromUnsignedLongLong(summary.steps)) &&
        set_item(dict, "reward", PyFloat_FromDouble(summary.reward)) &&
        set_item(dict, "terminated", PyBool_FromLong(summary.terminated)) &&
        set_item(dict, "truncated", PyBool_FromLong(summary.truncated)) &&
        set_item(dict, "success", summary.success ? PyBool_FromLong(*summary.success) : Py_NewRef(Py_None)) &&
        set_item(dict, "duration_s", PyFloat_FromDouble(static_cast<double>(summary.duration_ms) / 1000.0)) &&
        set_item(dict, "predict_ms", PyFloat_FromDouble(predict_ms)) &&
        set_item(dict, "step_ms", PyFloat_FromDouble(step_ms));
    if (!ok || PyList_Append(episodes.get(), dict) != 0) return nullptr;
  }
  PyRef telemetry = PyRef::steal(PyList_New(0));
  if (!telemetry) return nullptr;
  for (const runtime::MetricSummary& metric : outcome.telemetry.metrics) {
    PyRef entry = PyRef::steal(PyDict_New());
    if (!entry) return nullptr;
    PyObject* dict = entry.get();
    const bool ok = set_item(dict, "op", text(metric.op)) && set_item(dict, "component", text(metric.component)) &&
                    set_item(dict, "metric", text(metric.metric)) &&
                    set_item(dict, "unit", text(runtime::unit_name(metric.unit))) &&
                    set_item(dict, "count", PyLong_FromUnsignedLongLong(metric.count)) &&
                    set_item(dict, "avg", PyFloat_FromDouble(metric.avg)) &&
                    set_item(dict, "p50", PyFloat_FromDouble(metric.p50)) &&
                    set_item(dict, "p95", PyFloat_FromDouble(metric.p95)) &&
                    set_item(dict, "p99", PyFloat_FromDouble(metric.p99));
    if (!ok || PyList_Append(telemetry.get(), dict) != 0) return nullptr;
  }
  PyRef result = PyRef::steal(PyDict_New());
  if (!result) return nullptr;
  if (PyDict_SetItemString(result.get(), "episodes", episodes.get()) != 0) return nullptr;
  if (PyDict_SetItemString(result.get(), "telemetry", telemetry.get()) != 0) return nullptr;
  return result.release();
}

// The environment server's route token, taken as the environment clients take theirs.
bool read_token(PyObject* value, LocalRunOptions& options) {
  std::optional<std::string> token;
  if (!convert_argument(value, "token", token)) return false;
  options.token = grpc_layer::AccessToken(token.value_or(std::string()));
  // gRPC aborts the process on a header byte it cannot send; refuse such a token up front.
  if (!options.token.is_sendable()) {
    raise(PyExc_ValueError, "invalid token");
    return false;
  }
  return true;
}

// `span` names the run in the log lines emitted meanwhile on this thread (the caller blocks
// here for the whole run), with its fields.
PyObject* run(PyObject* self, const std::string& address, LocalRunOptions options, const char* span,
              std::initializer_list<log::Field> fields) {
  std::optional<log::Span> running;
  if (log::enabled("_tovrel::model", log::Level::info)) running.emplace(span, fields);
  auto profiler = model_profiler(self);
  if (!profiler) return nullptr;
  telemetry::PhaseTimer timer(profiler, "model.run_local.total");
  auto target = grpc_layer::parse_session_endpoint(address);
  if (!target) return raise_core_error(grpc_layer::core_error_from_grpc(std::move(target.error())));
  if (!wait_for_earlier_closes(self)) return nullptr;
  auto engine = build_model_engine(self, ModelCodePlace::waking_queue_driver);
  if (!engine) return nullptr;
  options.endpoint = target->endpoint();
  options.execution_horizon = std::max<std::uint32_t>(options.execution_horizon, 1);
  auto outcome = run_blocking(self, std::move(engine), std::move(options));
  if (!outcome) return nullptr;
  timer.finish(0);
  profiler->report();
  return episode_result_to_dict(*outcome);
}

}  // namespace

PyObject* model_run_local_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr Signature<3> kSignature{
        "PyModel.run_local", {{{"env_address"}, {"execution_horizon", Default}, {"token", OptionalKeyword}}}};
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kSignature, args, nargs, kwnames, values)) return nullptr;
    std::string address;
    if (!convert_argument(values[0], "env_address", address)) return nullptr;
    LocalRunOptions options{.endpoint = grpc_layer::SessionEndpoint::uri("")};
    if (!convert_unsigned_argument(values[1], "execution_horizon", options.execution_horizon)) return nullptr;
    if (!read_token(values[2], options)) return nullptr;
    return run(self, address, std::move(options), "tovrel.model.run_local",
               {log::field("env_address", log::escape_for_log(address))});
  });
}

PyObject* model_run_local_for_episodes_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr Signature<9> kSignature{"PyModel.run_local_for_episodes",
                                      {{{"env_address"},
                                        {"max_episodes"},
                                        {"execution_horizon", Default},
                                        {"seeds", Default},
                                        {"max_episode_steps", Default},
                                        {"max_episode_seconds", Default},
                                        {"close_env", Default},
                                        {"trial_index_base", Default},
                                        {"token", OptionalKeyword}}}};
    std::array<PyObject*, 9> values{};
    if (!parse_arguments(kSignature, args, nargs, kwnames, values)) return nullptr;
    std::string address;
    if (!convert_argument(values[0], "env_address", address)) return nullptr;
    LocalRunOptions options{.endpoint = grpc_layer::SessionEndpoint::uri("")};
    std::uint64_t max_episodes = 0;
    if (!convert_unsigned_argument(values[1], "max_episodes", max_episodes)) return nullptr;
    options.max_episodes = max_episodes;
    if (!convert_unsigned_argument(values[2], "execution_horizon", options.execution_horizon)) return nullptr;
    std::optional<std::vector<std::int64_t>> seeds;
    if (!convert_argument(values[3], "seeds", seeds)) return nullptr;
    if (seeds) options.seeds = std::move(*seeds);
    if (!convert_argument(values[4], "max_episode_steps", options.max_episode_steps)) return nullptr;
    if (!convert_argument(values[5], "max_episode_seconds", options.max_episode_seconds)) return nullptr;
    if (!convert_argument(values[6], "close_env", options.close_env)) return nullptr;
    if (values[7] != nullptr && values[7] != Py_None) {
      std::uint64_t base = 0;
      if (!convert_unsigned_argument(values[7], "trial_index_base", base)) return nullptr;
      options.trial_index_base = base;
    }
    if (!read_token(values[8], options)) return nullptr;
    return run(self, address, std::move(options), "tovrel.model.run_local_for_episodes",
               {log::field("env_address", log::escape_for_log(address)), log::field("max_episodes", max_episodes)});
  });
}

namespace {

PyObject* predict_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    constexpr Signature<2> kSignature{"predict_seed", {{{"episode_seed"}, {"predict_index"}}}};
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(kSignature, args, nargs, kwnames, values)) return nullptr;
    std::int64_t episode_seed = 0;
    if (!convert_argument(values[0], "episode_seed", episode_seed)) return nullptr;
    std::uint64_t predict_index = 0;
    if (!convert_unsigned_argument(values[1], "predict_index", predict_index)) return nullptr;
    return PyLong_FromUnsignedLong(runtime::predict_seed_law(episode_seed, predict_index));
  });
}

PyMethodDef predict_seed_function[] = {
    {"predict_seed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(predict_seed)),
     METH_FASTCALL | METH_KEYWORDS,
     "predict_seed($module, episode_seed, predict_index)\n--\n\n"
     "The per-predict sampling seed for an episode's `predict_index`-th re-plan.\n\n"
     "Exported so that a model can derive the same seed that the Python package puts in the predict "
     "context under \"predict_seed\", for a sampler that takes a generator rather than a global seed. "
     "The law lives with the runtime, so local and served runs cannot drift apart. `episode_seed` is a "
     "signed 64-bit integer and `predict_index` a non-negative one (OverflowError otherwise); the result "
     "is an int from 0 to 4294967295."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_predict_seed_function(PyObject* module) { return add_functions(module, predict_seed_function); }

}  // namespace tovrel::python
