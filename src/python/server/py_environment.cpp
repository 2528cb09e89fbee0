/*
 * Adapts a user's Python environment object to the serving core. create() inspects the object once
 * (required methods, num_envs, single_* or plain spaces, spec.id, metadata, render_mode, autoreset
 * mode) to build the contract and choose scalar or vector serving. The lane_* coroutines and the
 * vector reset/step/render/close coroutines each co_return the result of a synchronous *_now
 * method. Each *_now method takes a PythonCallLock, runs its Python work through
 * call_python_or_park, converts values between ValueTree and Python with the record's spaces, and
 * stores decode, user and encode times for take_call_timings(). A failure leaves a Python
 * exception set, which failed() turns into an EnvServeError with its text.
 */
#include "python/server/py_environment.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "python/lib/binding.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/server/metadata_from_python.hpp"
#include "python/server/python_call_lock.hpp"
#include "python/server/render_frame.hpp"
#include "python/server/step_result.hpp"
#include "python/server/value_byte_size.hpp"
#include "python/spaces/gym_space_conversion.hpp"
#include "python/values/batched_values.hpp"
#include "python/values/metadata_to_python.hpp"
#include "python/values/python_protocols.hpp"
#include "python/values/value_decoder.hpp"
#include "python/values/value_encoder.hpp"

namespace tovrel::python {

namespace {

// Target for the spans, warnings and logged tracebacks of this file.
constexpr std::string_view log_target = "_tovrel::server::py_env_server";
// Contract id used when env.spec or spec.id is absent or None, when the id is not a str, or when
// it cannot be encoded.
constexpr const char* unknown_env_id = "UnknownEnv-v1";

using telemetry::PhaseTimer;

// The optional stays empty when info logging is off for this target, so no span is built.
void open_span(std::optional<log::Span>& span, const char* name, std::uint64_t num_envs) {
  if (log::enabled(log_target, log::Level::info)) {
    span.emplace(name, std::initializer_list<log::Field>{log::field("num_envs", num_envs)});
  }
}

// Must run with a Python exception set; the message is "<operation> failed: " followed by the
// exception text, with the traceback logged first unless log_traceback is false.
EnvServeError failed(std::string_view operation, bool log_traceback = true) {
  return EnvServeError::runtime_error(std::string(operation) + " failed: " +
                                      (log_traceback ? take_exception_text_logging_traceback(log_target, operation)
                                                     : take_exception_text()));
}

// Used when the call lock cannot be held; no Python exception is read.
EnvServeError interpreter_gone(std::string_view operation) {
  return EnvServeError::runtime_error(std::string(operation) +
                                      " failed: the Python interpreter is shutting down");
}

// Info entry count, 0 when absent; the totals below add it to byte counts.
std::uint64_t info_entries(const std::optional<Metadata>& info) { return info ? info->size() : 0; }

// hasattr(): 1 present, 0 absent (its AttributeError cleared), -1 with another exception.
int has_attribute(PyObject* object, const char* name) {
  PyRef unused;
  return lookup_attribute(object, name, unused);
}

PyRef get_attribute(PyObject* object, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(object, name));
}

// num_envs through the index protocol, as an unsigned 64-bit count.
std::optional<std::uint64_t> read_num_envs(PyObject* value) {
  // PyNumber_Index takes ints and objects with __index__, so a float num_envs is refused with
  // TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return std::nullopt;
  // The conversion returns the all-ones value both on error (a negative count raises
  // OverflowError) and for a real count of that size, so PyErr_Occurred decides.
  const unsigned long long count = PyLong_AsUnsignedLongLong(index.get());
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return count;
}

std::optional<std::string> read_env_id(PyObject* environment) {
  // Only the listed cases fall back to the unknown id; any other error empties the result with its
  // exception set.
  const int has_spec = has_attribute(environment, "spec");
  if (has_spec < 0) return std::nullopt;
  if (has_spec == 0) return std::string(unknown_env_id);
  PyRef spec = get_attribute(environment, "spec");
  if (!spec) return std::nullopt;
  if (spec.get() == Py_None) return std::string(unknown_env_id);
  const int has_id = has_attribute(spec.get(), "id");
  if (has_id < 0) return std::nullopt;
  if (has_id == 0) return std::string(unknown_env_id);
  PyRef id = get_attribute(spec.get(), "id");
  if (!id) return std::nullopt;
  if (!PyUnicode_Check(id.get())) return std::string(unknown_env_id);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(id.get(), &size);
  // A str that cannot be encoded to UTF-8 falls back to the unknown id once its error is cleared.
  if (text == nullptr) {
    if (!clear_ordinary_error()) return std::nullopt;
    return std::string(unknown_env_id);
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// Absent when there is no such attribute or it is None.
std::optional<std::optional<Metadata>> read_env_metadata(PyObject* object, const char* name) {
  using Result = std::optional<std::optional<Metadata>>;
  // The outer optional is empty only with an exception set; the inner one is empty for an absent
  // or None attribute.
  const int has = has_attribute(object, name);
  if (has < 0) return std::nullopt;
  if (has == 0) return Result(std::in_place, std::nullopt);
  PyRef value = get_attribute(object, name);
  if (!value) return std::nullopt;
  if (value.get() == Py_None) return Result(std::in_place, std::nullopt);
  auto metadata = metadata_from_python(value.get());
  if (!metadata) return std::nullopt;
  return Result(std::in_place, std::move(*metadata));
}

std::optional<std::string> read_render_mode(PyObject* environment) {
  const int has = has_attribute(environment, "render_mode");
  if (has < 0) return std::nullopt;
  // An absent or None render_mode is the empty string; any other value must convert to a string or
  // the read fails.
  if (has == 0) return std::string();
  PyRef mode = get_attribute(environment, "render_mode");
  if (!mode) return std::nullopt;
  if (mode.get() == Py_None) return std::string();
  std::string text;
  if (!from_python(mode.get(), text)) return std::nullopt;
  return text;
}

std::optional<AutoresetMode> read_autoreset_mode(PyObject* environment) {
  const int has = has_attribute(environment, "metadata");
  if (has < 0) return std::nullopt;
  // Autoreset defaults to Disabled when metadata is absent or None, or when looking up the key
  // raises an error that clear_ordinary_error clears.
  if (has == 0) return AutoresetMode::Disabled;
  PyRef metadata = get_attribute(environment, "metadata");
  if (!metadata) return std::nullopt;
  if (metadata.get() == Py_None) return AutoresetMode::Disabled;
  PyRef key = PyRef::steal(PyUnicode_FromString("autoreset_mode"));
  if (!key) return std::nullopt;
  PyRef entry = PyRef::steal(PyObject_GetItem(metadata.get(), key.get()));
  if (!entry) {
    if (!clear_ordinary_error()) return std::nullopt;
    return AutoresetMode::Disabled;
  }
  // A present None is refused rather than taken as the default.
  if (entry.get() == Py_None) {
    PyErr_SetString(PyExc_ValueError,
                    "metadata[\"autoreset_mode\"] is present but None; set it to a gymnasium AutoresetMode enum or "
                    "one of \"NextStep\"/\"SameStep\"/\"Disabled\", or omit the key entirely to default to DISABLED");
    return std::nullopt;
  }
  PyRef text_object;
  // A gymnasium enum is read through its .value, and an entry without .value is used as it is;
  // either way the text must be a str such as "NextStep".
  const int has_value = lookup_attribute(entry.get(), "value", text_object);
  if (has_value < 0) return std::nullopt;
  if (has_value == 0) text_object = entry;
  if (!PyUnicode_Check(text_object.get())) {
    PyRef repr = PyRef::steal(PyObject_Repr(entry.get()));
    if (!repr) return std::nullopt;
    PyErr_Format(PyExc_ValueError,
                 "metadata[\"autoreset_mode\"] must be a gymnasium AutoresetMode enum or one of "
                 "\"NextStep\"/\"SameStep\"/\"Disabled\", got %U",
                 repr.get());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text_object.get(), &size);
  if (data == nullptr) return std::nullopt;
  const std::string_view text(data, static_cast<std::size_t>(size));
  // Only "NextStep" and "Disabled" are served; "SameStep" and any other text raise ValueError.
  if (text == "NextStep") return AutoresetMode::NextStep;
  if (text == "Disabled") return AutoresetMode::Disabled;
  if (text == "SameStep") {
    PyErr_SetString(PyExc_ValueError,
                    "SAME_STEP autoreset mode is not yet supported by the tovrel runtime; construct the environment "
                    "with NEXT_STEP or DISABLED autoreset");
    return std::nullopt;
  }
  const std::string message = "unrecognized metadata[\"autoreset_mode\"] " + unicode::quoted(text) +
                              "; expected a gymnasium AutoresetMode enum or one of "
                              "\"NextStep\"/\"SameStep\"/\"Disabled\"";
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return std::nullopt;
}

enum class OptionsVerdict { Accepts, Refuses, Unknown };

// Whether env.reset takes options, read from its signature; Unknown (with the exception
// still set) when the inspection itself failed.
OptionsVerdict reset_options_verdict(PyObject* environment) {
  // Accepts when reset has a parameter named options or a **kwargs parameter; any failed step
  // returns Unknown with its exception left set for the caller to clear or raise.
  PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return OptionsVerdict::Unknown;
  PyRef parameter_class = get_attribute(inspect.get(), "Parameter");
  if (!parameter_class) return OptionsVerdict::Unknown;
  PyRef var_keyword = get_attribute(parameter_class.get(), "VAR_KEYWORD");
  if (!var_keyword) return OptionsVerdict::Unknown;
  PyRef reset = get_attribute(environment, "reset");
  if (!reset) return OptionsVerdict::Unknown;
  PyRef signature = PyRef::steal(call_method_one_arg(inspect.get(), "signature", reset.get()));
  if (!signature) return OptionsVerdict::Unknown;
  PyRef parameters = get_attribute(signature.get(), "parameters");
  if (!parameters) return OptionsVerdict::Unknown;
  PyRef name = PyRef::steal(PyUnicode_FromString("options"));
  if (!name) return OptionsVerdict::Unknown;
  // parameters maps names to parameters, so containment tests the parameter names.
  const int contains = PySequence_Contains(parameters.get(), name.get());
  if (contains < 0) return OptionsVerdict::Unknown;
  if (contains == 1) return OptionsVerdict::Accepts;
  PyRef values = PyRef::steal(PyObject_CallMethod(parameters.get(), "values", nullptr));
  if (!values) return OptionsVerdict::Unknown;
  PyRef iterator = PyRef::steal(PyObject_GetIter(values.get()));
  if (!iterator) return OptionsVerdict::Unknown;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells them apart.
  while (PyRef parameter = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef kind = get_attribute(parameter.get(), "kind");
    if (!kind) return OptionsVerdict::Unknown;
    const int equal = PyObject_RichCompareBool(kind.get(), var_keyword.get(), Py_EQ);
    if (equal < 0) return OptionsVerdict::Unknown;
    if (equal == 1) return OptionsVerdict::Accepts;
  }
  if (PyErr_Occurred()) return OptionsVerdict::Unknown;
  return OptionsVerdict::Refuses;
}

// Sets kwargs["options"] unless reset() plainly takes none (a failed inspection passes
// them). False with an exception set.
bool reset_kwargs_with_options(PyObject* environment, PyObject* kwargs, const Metadata& options) {
  switch (reset_options_verdict(environment)) {
    case OptionsVerdict::Refuses: {
      // Warns once per process however many resets are refused options; the reset still proceeds,
      // without the options keyword.
      static std::once_flag warned;
      std::call_once(warned, [] {
        TOVREL_WARN(log_target,
                    "reset options were requested but this environment's reset() takes no options parameter; "
                    "resetting without them");
      });
      return true;
    }
    case OptionsVerdict::Unknown:
      if (!clear_ordinary_error()) return false;  // an interrupt is never swallowed
      break;
    case OptionsVerdict::Accepts:
      break;
  }
  // Options reach reset() as the Python form of the metadata map, under the keyword options.
  PyRef converted = PyRef::steal(metadata_to_python(options));
  if (!converted) return false;
  return PyDict_SetItemString(kwargs, "options", converted.get()) == 0;
}

struct ResetSplit {
  PyRef observation;
  PyRef info;
};

// (observation, info) or the observation alone with an empty info. `lanes` is set for a
// vector environment: its observation is a batch of that many lanes, so a Tuple batch is
// told apart from an (observation, info) pair by encoding it as a batch.
std::optional<ResetSplit> split_reset_result(PyObject* result, const SpaceSpec& observation_space,
                                             std::optional<std::uint64_t> lanes = std::nullopt) {
  // The whole result becomes the observation, with a fresh empty dict as info.
  auto alone = [&]() -> std::optional<ResetSplit> {
    PyRef info = PyRef::steal(PyDict_New());
    if (!info) return std::nullopt;
    return ResetSplit{PyRef::borrow(result), std::move(info)};
  };
  // Only a 2-tuple whose second item is None or a dict can be (observation, info): reset()
  // returning (obs, {"x": 1}) splits, while a bare array or (obs, 5) is taken whole as the
  // observation.
  if (!PyTuple_Check(result) || PyTuple_GET_SIZE(result) != 2) return alone();
  PyRef second = PyRef::borrow(PyTuple_GET_ITEM(result, 1));
  if (second.get() != Py_None && !PyDict_Check(second.get())) return alone();
  PyRef first = PyRef::borrow(PyTuple_GET_ITEM(result, 0));
  // With a Tuple observation space a 2-tuple ending in a dict may itself be the observation, so
  // its first item is trial-encoded against the space (as a batch of `lanes` for a vector env). If
  // that fails, the error is cleared and the whole result is the observation. The trial encoding
  // is discarded.
  if (observation_space.kind && std::holds_alternative<TupleKind>(*observation_space.kind)) {
    const bool valid = lanes ? encode_batched_values(first.get(), observation_space, *lanes, false).has_value()
                             : encode_python_value(first.get(), observation_space, false).has_value();
    if (!valid) {
      if (!clear_ordinary_error()) return std::nullopt;
      return alone();
    }
  }
  return ResetSplit{std::move(first), std::move(second)};
}

std::optional<std::optional<Metadata>> convert_info(PyObject* info) {
  using Result = std::optional<std::optional<Metadata>>;
  // None becomes an absent info map; anything else must convert to Metadata, or the outer optional
  // is empty with an exception set.
  if (info == Py_None) return Result(std::in_place, std::nullopt);
  auto map = metadata_from_python(info);
  if (!map) return std::nullopt;
  return Result(std::in_place, std::move(*map));
}

// Calls env.<method>(**kwargs) with no positional arguments; an empty PyRef means a Python
// exception is set.
PyRef call_with_kwargs(PyObject* environment, const char* method, PyObject* kwargs) {
  PyRef callable = get_attribute(environment, method);
  if (!callable) return {};
  PyRef no_arguments = PyRef::steal(PyTuple_New(0));
  if (!no_arguments) return {};
  return PyRef::steal(call_python_or_park([&] { return PyObject_Call(callable.get(), no_arguments.get(), kwargs); }));
}

}  // namespace

grpc_layer::EndpointTimings call_timings(std::chrono::nanoseconds decode, std::chrono::nanoseconds user,
                                   std::chrono::nanoseconds encode) noexcept {
  // Zero or negative durations report 0 rather than wrapping to a huge unsigned count.
  auto count = [](std::chrono::nanoseconds duration) -> std::uint64_t {
    return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  };
  grpc_layer::EndpointTimings timings;
  timings.decode_ns = count(decode);
  timings.user_ns = count(user);
  timings.encode_ns = count(encode);
  return timings;
}

ValidationPolicy read_validation_policy() noexcept { return validation_policy_from_env(); }

std::unique_ptr<PyEnvironment> PyEnvironment::create(PyObject* environment, bool native_values) {
  auto profiler = telemetry::Profiler::create("env_server");
  // All three methods must exist before anything else is read; a missing one is a TypeError naming
  // it.
  for (const char* method : {"reset", "step", "close"}) {
    const int has = has_attribute(environment, method);
    if (has < 0) return nullptr;
    if (has == 0) {
      PyErr_Format(PyExc_TypeError, "env must have a '%s' method", method);
      return nullptr;
    }
  }
  // Without num_envs the record has one lane; with it, the value is read through __index__ as an
  // unsigned 64-bit count.
  std::uint64_t num_envs = 1;
  const int has_num_envs = has_attribute(environment, "num_envs");
  if (has_num_envs < 0) return nullptr;
  if (has_num_envs == 1) {
    PyRef value = get_attribute(environment, "num_envs");
    if (!value) return nullptr;
    auto count = read_num_envs(value.get());
    if (!count) return nullptr;
    num_envs = *count;
  }
  // An environment is vector when it has single_observation_space, single_action_space or
  // num_envs. single_action_space is looked up here only when single_observation_space is absent,
  // and otherwise again below.
  const int has_single_observation = has_attribute(environment, "single_observation_space");
  if (has_single_observation < 0) return nullptr;
  const int has_single_action = has_single_observation == 1 ? 0 : has_attribute(environment, "single_action_space");
  if (has_single_action < 0) return nullptr;
  const bool vector = has_single_observation == 1 || has_single_action == 1 || has_num_envs == 1;

  const char* observation_name = "observation_space";
  const char* action_name = "action_space";
  // A vector env serves its per-lane spaces where it defines them and the plain names otherwise:
  // with num_envs and single_observation_space but no single_action_space, it uses
  // single_observation_space and action_space.
  if (vector) {
    if (has_single_observation == 1) observation_name = "single_observation_space";
    const int single_action = has_single_observation == 1 ? has_attribute(environment, "single_action_space")
                                                          : has_single_action;
    if (single_action < 0) return nullptr;
    if (single_action == 1) action_name = "single_action_space";
  }
  PyRef observation_object = get_attribute(environment, observation_name);
  if (!observation_object) return nullptr;
  PyRef action_object = get_attribute(environment, action_name);
  if (!action_object) return nullptr;
  auto observation_space = gym_space_to_space_spec(observation_object.get());
  if (!observation_space) return nullptr;
  auto action_space = gym_space_to_space_spec(action_object.get());
  if (!action_space) return nullptr;
  // The space that decodes actions back into Python keeps the gym object's integer dtypes, while
  // the contract keeps the space as converted.
  SpaceSpec env_action_space = action_space->clone();
  if (!adopt_gym_integer_dtypes(env_action_space, action_object.get())) return nullptr;
  // The gym conversion takes a top-level space as it is (a scalar Box has rank 0), but every
  // client checks the contract's spaces in full: refuse now what no client could connect to.
  for (const auto& [name, space] : {std::pair{observation_name, &*observation_space}, {action_name, &*action_space}}) {
    if (auto valid = space->validate(); !valid) {
      PyErr_Format(PyExc_ValueError, "env.%s cannot be served: %s", name, valid.error().to_string().c_str());
      return nullptr;
    }
  }

  // Read in the order id, metadata, render mode, autoreset; the first failure returns null with
  // its exception set, and no record is built.
  auto id = read_env_id(environment);
  if (!id) return nullptr;
  auto metadata = read_env_metadata(environment, "metadata");
  if (!metadata) return nullptr;
  auto render_mode = read_render_mode(environment);
  if (!render_mode) return nullptr;
  auto autoreset = read_autoreset_mode(environment);
  if (!autoreset) return nullptr;

  std::unique_ptr<PyEnvironment> record(new PyEnvironment());
  // object_ is the pointer used for calls, and object_owner_ holds the reference that keeps it
  // alive for the record's lifetime.
  record->object_ = environment;
  record->object_owner_ = python_keepalive(PyRef::borrow(environment));
  record->contract_.id = std::move(*id);
  record->contract_.observation_space = *observation_space;
  record->contract_.action_space = *action_space;
  record->contract_.metadata = std::move(*metadata);
  record->contract_.render_mode = std::move(*render_mode);
  record->contract_.autoreset_mode = *autoreset;
  // The contract's num_envs is clamped to 32 bits, while num_envs_ keeps the full count used for
  // batch sizes and action checks.
  record->contract_.num_envs = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(num_envs, std::numeric_limits<std::uint32_t>::max()));
  record->observation_space_ = std::move(*observation_space);
  record->action_space_ = std::move(*action_space);
  record->env_action_space_ = std::move(env_action_space);
  record->profiler_ = std::move(profiler);
  record->num_envs_ = num_envs;
  record->vector_ = vector;
  record->native_values_ = native_values;
  record->policy_ = read_validation_policy();
  return record;
}

PyEnvironment::~PyEnvironment() {
  // The profiler also reports after each successful close_now.
  if (profiler_) profiler_->report();
}

// Returns the last call's timings and resets them, so each call's timings are handed out once.
grpc_layer::EndpointTimings PyEnvironment::take_call_timings() { return std::exchange(last_call_timings_, {}); }

std::optional<EnvServeError> PyEnvironment::refuse_unless_scalar(std::string_view operation) const {
  // Lane operations serve only a record with one lane that is not vector; any other record gets a
  // RuntimeError naming the operation.
  if (num_envs_ == 1 && !vector_) return std::nullopt;
  return EnvServeError::runtime_error(std::string(operation) + " is only supported for single-env native adaptation");
}

std::expected<core::LaneResetResult, EnvServeError> PyEnvironment::reset_lane_now(std::optional<std::int64_t> seed,
                                                                                  std::optional<Metadata> options) {
  std::optional<log::Span> span;
  // The span opens before the refusal so a refused call is still traced.
  open_span(span, "tovrel.server.reset", num_envs_);
  if (auto refusal = refuse_unless_scalar("reset")) return std::unexpected(std::move(*refusal));
  PhaseTimer total(profiler_, "server.reset.total");
  // When the call lock cannot be held, the interpreter is taken to be shutting down and no Python
  // is touched.
  PythonCallLock lock(PythonCaller::lane);
  if (!lock.held()) return std::unexpected(interpreter_gone("reset"));
  // On any failure the body returns empty with a Python exception set; failed() then runs through
  // call_python_or_park to read that exception's text.
  auto body = [&]() -> std::optional<std::pair<core::LaneResetResult, grpc_layer::EndpointTimings>> {
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return std::nullopt;
    // A seed becomes reset(seed=...); without one the keyword is left out.
    if (seed) {
      PyRef value = PyRef::steal(PyLong_FromLongLong(*seed));
      if (!value || PyDict_SetItemString(kwargs.get(), "seed", value.get()) != 0) return std::nullopt;
    }
    if (options && !reset_kwargs_with_options(object_, kwargs.get(), *options)) return std::nullopt;
    PhaseTimer python_call(profiler_, "server.reset.python_call");
    PyRef result = call_with_kwargs(object_, "reset", kwargs.get());
    if (!result) return std::nullopt;
    // User time covers only the reset() call; splitting and encoding are timed separately.
    const auto user = python_call.finish(0);
    auto split = split_reset_result(result.get(), observation_space_);
    if (!split) return std::nullopt;
    PhaseTimer encode(profiler_, "server.reset.encode_obs");
    auto observation = encode_python_value(split->observation.get(), observation_space_, native_values_);
    if (!observation) return std::nullopt;
    const std::uint64_t bytes = value_byte_size(*observation);
    const auto encode_time = encode.finish(bytes);
    auto info = convert_info(split->info.get());
    if (!info) return std::nullopt;
    return std::pair{core::LaneResetResult{std::move(*observation), std::move(*info)},
                     call_timings({}, user, encode_time)};
  };
  auto outcome = call_python_or_park(body);
  if (!outcome) return std::unexpected(call_python_or_park([] { return failed("reset"); }));
  last_call_timings_ = outcome->second;
  // The total's size is the observation's bytes plus the number of info entries.
  total.finish(value_byte_size(outcome->first.observation) + info_entries(outcome->first.info));
  return std::move(outcome->first);
}

std::expected<core::LaneStepResult, EnvServeError> PyEnvironment::step_lane_now(std::optional<ValueTree> action) {
  std::optional<log::Span> span;
  open_span(span, "tovrel.server.step", num_envs_);
  if (auto refusal = refuse_unless_scalar("step")) return std::unexpected(std::move(*refusal));
  PhaseTimer total(profiler_, "server.step.total");
  // Action bytes are computed before the lock so the decode phase can report them.
  const std::uint64_t action_bytes = action ? value_byte_size(*action) : 0;
  PythonCallLock lock(PythonCaller::lane);
  if (!lock.held()) return std::unexpected(interpreter_gone("step"));
  auto body = [&]() -> std::optional<std::pair<core::LaneStepResult, grpc_layer::EndpointTimings>> {
    PhaseTimer decode(profiler_, "server.step.decode_action");
    PyRef action_object;
    // A missing action reaches step() as None.
    if (action) {
      NumpyLeafDecoder leaves(native_values_);
      // Actions decode with the dtype-adopted action space, into NumPy or native leaves as
      // native_values_ selects.
      action_object = PyRef::steal(decode_value_to_python(*action, env_action_space_, leaves));
      if (!action_object) return std::nullopt;
    } else {
      action_object = PyRef::borrow(Py_None);
    }
    const auto decode_time = decode.finish(action_bytes);
    PhaseTimer python_call(profiler_, "server.step.python_call");
    PyRef result =
        PyRef::steal(call_python_or_park([&] { return call_method_one_arg(object_, "step", action_object.get()); }));
    if (!result) return std::nullopt;
    const auto user = python_call.finish(0);
    // Takes the step() result's reference and yields observation, reward, terminated, truncated
    // and info.
    auto values = unpack_step_result(std::move(result));
    if (!values) return std::nullopt;
    PhaseTimer encode(profiler_, "server.step.encode_obs");
    auto observation = encode_python_value(values->observation.get(), observation_space_, native_values_);
    if (!observation) return std::nullopt;
    const auto encode_time = encode.finish(value_byte_size(*observation));
    auto info = convert_info(values->info.get());
    if (!info) return std::nullopt;
    core::LaneStepResult step{std::move(*observation), values->reward, values->terminated, values->truncated,
                              std::move(*info)};
    return std::pair{std::move(step), call_timings(decode_time, user, encode_time)};
  };
  auto outcome = call_python_or_park(body);
  if (!outcome) return std::unexpected(call_python_or_park([] { return failed("step"); }));
  last_call_timings_ = outcome->second;
  total.finish(value_byte_size(outcome->first.observation) + info_entries(outcome->first.info));
  return std::move(outcome->first);
}

std::expected<std::optional<wire::ByteVector>, EnvServeError> PyEnvironment::render_now(
    std::optional<std::uint32_t> env_index, bool lane) {
  std::optional<log::Span> span;
  open_span(span, "tovrel.server.render", num_envs_);
  // A lane render accepts only env_index 0 or none, so env_index 1 is an invalid-value error; a
  // vector render passes the index on to pick a sub-environment's frame.
  if (lane) {
    if (auto refusal = refuse_unless_scalar("render")) return std::unexpected(std::move(*refusal));
    if (env_index && *env_index != 0) {
      return std::unexpected(
          EnvServeError::invalid_value(fmt::format("single-env render only supports env_index 0, got {}", *env_index)));
    }
  }
  PhaseTimer total(profiler_, "server.render.total");
  // Lane calls take the lock as a lane caller, vector calls as any caller.
  PythonCallLock lock(lane ? PythonCaller::lane : PythonCaller::any);
  if (!lock.held()) return std::unexpected(interpreter_gone("render"));
  auto body = [&]() -> std::optional<std::pair<std::optional<PngBytes>, grpc_layer::EndpointTimings>> {
    const int has_render = has_attribute(object_, "render");
    if (has_render < 0) return std::nullopt;
    // An environment without render() yields no frame and zero timings rather than an error.
    if (has_render == 0) return std::pair{std::optional<PngBytes>{}, grpc_layer::EndpointTimings{}};
    PhaseTimer python_call(profiler_, "server.render.python_call");
    PyRef frame = PyRef::steal(call_python_or_park([&] { return PyObject_CallMethod(object_, "render", nullptr); }));
    if (!frame) return std::nullopt;
    const auto user = python_call.finish(0);
    // For a vector env the frame at env_index (default 0) is taken from the batch render; a null
    // result means an exception is set.
    PyObject* chosen = lane ? frame.get() : select_sub_environment_frame(frame.get(), num_envs_, env_index.value_or(0));
    if (chosen == nullptr) return std::nullopt;
    PhaseTimer encode(profiler_, "server.render.encode_frame");
    auto png = encode_render_frame(chosen);
    if (!png) return std::nullopt;
    // The inner optional is empty when there is no frame to encode, which counts as 0 bytes.
    const auto encode_time = encode.finish(*png ? (*png)->size() : 0);
    return std::pair{std::move(*png), call_timings({}, user, encode_time)};
  };
  auto outcome = call_python_or_park(body);
  if (!outcome) return std::unexpected(call_python_or_park([] { return failed("render"); }));
  last_call_timings_ = outcome->second;
  const std::uint64_t length = outcome->first ? outcome->first->size() : 0;
  total.finish(length);
  return std::move(outcome->first);
}

std::expected<void, EnvServeError> PyEnvironment::close_now(bool lane, bool log_traceback) {
  std::optional<log::Span> span;
  open_span(span, "tovrel.server.close", num_envs_);
  if (lane) {
    if (auto refusal = refuse_unless_scalar("close")) return std::unexpected(std::move(*refusal));
  }
  PhaseTimer total(profiler_, "server.close.total");
  {
    // The lock is scoped so it is released before the profiler report.
    PythonCallLock lock(lane ? PythonCaller::lane : PythonCaller::any);
    if (!lock.held()) return std::unexpected(interpreter_gone("close"));
    PhaseTimer python_call(profiler_, "server.close.python_call");
    PyRef result = PyRef::steal(call_python_or_park([&] { return PyObject_CallMethod(object_, "close", nullptr); }));
    if (!result) {
      // A close that raises logs its traceback unless log_traceback is false, as for a dropped
      // server.
      return std::unexpected(call_python_or_park([log_traceback] { return failed("close", log_traceback); }));
    }
    python_call.finish(0);
  }
  total.finish(0);
  // Reached only after a successful close; a failed one has already returned.
  profiler_->report();
  return {};
}

core::EnvResult<core::ResetOutcome> PyEnvironment::reset_vector_now(std::vector<std::int64_t> seeds,
                                                                    std::optional<Metadata> options) {
  std::optional<log::Span> span;
  open_span(span, "tovrel.server.reset", num_envs_);
  PhaseTimer total(profiler_, "server.reset.total");
  // Vector calls take the lock with its default caller.
  PythonCallLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone("reset"));
  auto body = [&]() -> std::optional<std::pair<core::ResetOutcome, grpc_layer::EndpointTimings>> {
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return std::nullopt;
    // The seeds decide the keyword: none leaves it out, one gives seed=7 for {7}, and more give a
    // list, so {1, 2, 3} becomes seed=[1, 2, 3].
    if (seeds.size() == 1) {
      PyRef value = PyRef::steal(PyLong_FromLongLong(seeds.front()));
      if (!value || PyDict_SetItemString(kwargs.get(), "seed", value.get()) != 0) return std::nullopt;
    } else if (seeds.size() > 1) {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(seeds.size())));
      if (!list) return std::nullopt;
      for (std::size_t index = 0; index < seeds.size(); ++index) {
        PyObject* value = PyLong_FromLongLong(seeds[index]);
        if (value == nullptr) return std::nullopt;
        // PyList_SET_ITEM takes over the new reference; if a later item fails, releasing the
        // partly filled list frees the items already placed.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), value);
      }
      if (PyDict_SetItemString(kwargs.get(), "seed", list.get()) != 0) return std::nullopt;
    }
    if (options && !reset_kwargs_with_options(object_, kwargs.get(), *options)) return std::nullopt;
    PhaseTimer python_call(profiler_, "server.reset.python_call");
    PyRef result = call_with_kwargs(object_, "reset", kwargs.get());
    if (!result) return std::nullopt;
    const auto user = python_call.finish(0);
    // The reset result is split and encoded as a batch of num_envs_ lanes.
    auto split = split_reset_result(result.get(), observation_space_, num_envs_);
    if (!split) return std::nullopt;
    PhaseTimer encode(profiler_, "server.reset.encode_obs");
    auto observations = encode_batched_values(split->observation.get(), observation_space_, num_envs_, native_values_);
    if (!observations) return std::nullopt;
    const auto encode_time = encode.finish(value_byte_size(*observations));
    auto info = convert_info(split->info.get());
    if (!info) return std::nullopt;
    return std::pair{core::ResetOutcome{std::move(*info), std::move(*observations)},
                     call_timings({}, user, encode_time)};
  };
  auto outcome = call_python_or_park(body);
  if (!outcome) return std::unexpected(call_python_or_park([] { return failed("reset"); }));
  last_call_timings_ = outcome->second;
  total.finish(value_byte_size(outcome->first.observations));
  return std::move(outcome->first);
}

core::EnvResult<core::StepOutcome> PyEnvironment::step_vector_now(std::vector<ValueTree> actions) {
  std::optional<log::Span> span;
  open_span(span, "tovrel.server.step", num_envs_);
  // The action count must equal the lane count before the lock is taken: 3 actions for a 4-lane
  // env fail with "expected 4 actions, got 3".
  if (actions.size() != num_envs_) {
    return std::unexpected(
        EnvServeError::invalid_value(fmt::format("expected {} actions, got {}", num_envs_, actions.size())));
  }
  PhaseTimer total(profiler_, "server.step.total");
  PythonCallLock lock;
  if (!lock.held()) return std::unexpected(interpreter_gone("step"));
  // Declared outside the body so the total reported after the step includes the action bytes.
  std::uint64_t action_bytes = 0;
  auto body = [&]() -> std::optional<std::pair<core::StepOutcome, grpc_layer::EndpointTimings>> {
    PhaseTimer decode(profiler_, "server.step.decode_action");
    action_bytes = value_byte_size(actions);
    // Native values reach the environment as one batched Tensor per leaf, never a list of lanes.
    const TensorBatchDecoder tensor_leaves;
    const NumpyBatchDecoder numpy_leaves(false);
    // Without native values each leaf decodes as a NumPy batch.
    const BatchLeafDecoder& leaves = native_values_ ? static_cast<const BatchLeafDecoder&>(tensor_leaves) : numpy_leaves;
    PyRef batch =
        PyRef::steal(decode_batched_value(std::span<const ValueTree>(actions), env_action_space_, leaves));
    if (!batch) return std::nullopt;
    const auto decode_time = decode.finish(action_bytes);
    PhaseTimer python_call(profiler_, "server.step.python_call");
    PyRef result =
        PyRef::steal(call_python_or_park([&] { return call_method_one_arg(object_, "step", batch.get()); }));
    if (!result) return std::nullopt;
    const auto user = python_call.finish(0);
    // The step result is unpacked for num_envs_ lanes into per-lane rewards and flags plus one
    // info.
    auto values = unpack_vector_step_result(std::move(result), num_envs_);
    if (!values) return std::nullopt;
    PhaseTimer encode(profiler_, "server.step.encode_obs");
    auto observations = encode_batched_values(values->observation.get(), observation_space_, num_envs_, native_values_);
    if (!observations) return std::nullopt;
    const auto encode_time = encode.finish(value_byte_size(*observations));
    auto info = convert_info(values->info.get());
    if (!info) return std::nullopt;
    core::StepOutcome step;
    step.infos = std::move(*info);
    step.observations = std::move(*observations);
    step.rewards = std::move(values->rewards);
    step.terminated = std::move(values->terminated);
    step.truncated = std::move(values->truncated);
    return std::pair{std::move(step), call_timings(decode_time, user, encode_time)};
  };
  auto outcome = call_python_or_park(body);
  if (!outcome) return std::unexpected(call_python_or_park([] { return failed("step"); }));
  last_call_timings_ = outcome->second;
  // The total counts action bytes plus encoded observation bytes.
  total.finish(action_bytes + value_byte_size(outcome->first.observations));
  return std::move(outcome->first);
}

// These coroutines never suspend: each runs its *_now method to completion and co_returns the
// result, ignoring the trailing integer argument.
asio::awaitable<std::expected<core::LaneResetResult, EnvServeError>> PyEnvironment::lane_reset(
    std::optional<std::int64_t> seed, std::optional<Metadata> options, std::int64_t) {
  co_return reset_lane_now(seed, std::move(options));
}

asio::awaitable<std::expected<core::LaneStepResult, EnvServeError>> PyEnvironment::lane_step(ValueTree action,
                                                                                            std::int64_t) {
  co_return step_lane_now(std::move(action));
}

asio::awaitable<std::expected<std::optional<wire::ByteVector>, EnvServeError>> PyEnvironment::lane_render(
    std::optional<std::uint32_t> env_index, std::int64_t) {
  co_return render_now(env_index, true);
}

// A lane close logs the traceback of a failed close.
asio::awaitable<std::expected<void, EnvServeError>> PyEnvironment::lane_close() { co_return close_now(true); }

// Vector reset ignores its third argument and the trailing integer; only seeds and options reach
// reset_vector_now.
asio::awaitable<core::EnvResult<core::ResetOutcome>> PyEnvironment::reset(std::vector<std::int64_t> seeds,
                                                                          std::optional<Metadata> options,
                                                                          std::vector<std::int32_t>, std::int64_t) {
  co_return reset_vector_now(std::move(seeds), std::move(options));
}

asio::awaitable<core::EnvResult<core::StepOutcome>> PyEnvironment::step(std::vector<ValueTree> actions,
                                                                        std::int64_t) {
  co_return step_vector_now(std::move(actions));
}

asio::awaitable<core::EnvResult<std::optional<wire::ByteVector>>> PyEnvironment::render(
    std::optional<std::uint32_t> env_index, std::int64_t) {
  co_return render_now(env_index, false);
}

// A vector close returns an empty list of episode records, or passes on the close error.
asio::awaitable<core::EnvResult<std::vector<core::EpisodeRecord>>> PyEnvironment::close() {
  auto closed = close_now(false);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return std::vector<core::EpisodeRecord>{};
}

}  // namespace tovrel::python
