// `sandbox_start_env`, `sandbox_stop_env`, `sandbox_reap_orphans`: the sandbox from Python.
// Arguments are converted and the vectorization mode checked under the interpreter lock;
// everything else (source and kwargs parsing, docker, the readiness wait) runs with the lock
// released, and its failure comes back as a RuntimeError with the sandbox error's text. A
// Ctrl-C during a start's build or readiness wait stops it and is raised as KeyboardInterrupt.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/module_registry.hpp"
#include "python/lib/numpy_bool.hpp"
#include "python/lib/py_ref.hpp"
#include "python/lib/signal_watch.hpp"
#include "python/registration.hpp"
#include "sandbox/sandbox_start.hpp"

namespace tovrel::python {
namespace {

using sandbox::SandboxStartOptions;

// Only source has no flag; every other parameter is an optional keyword. The order here fixes the
// index that sandbox_start_env reads from values, from 0 for source to 10 for build_memory.
constexpr Signature<11> kStart{"sandbox_start_env",
                               {{{"source"},
                                 {"base_image", OptionalKeyword},
                                 {"tovrel_package", OptionalKeyword},
                                 {"packages", OptionalKeyword},
                                 {"imports", OptionalKeyword},
                                 {"kwargs_json", OptionalKeyword},
                                 {"num_envs", OptionalKeyword},
                                 {"vectorization_mode", OptionalKeyword},
                                 {"trust_remote_code", OptionalKeyword},
                                 {"allow_unpinned_hf", OptionalKeyword},
                                 {"build_memory", OptionalKeyword}}}};
// container_id is keyword-only, so a positional call to sandbox_stop_env fails during argument
// parsing.
constexpr Signature<1> kStop{"sandbox_stop_env", {{{"container_id", KeywordOnly}}}};
constexpr Signature<0> kReap{"sandbox_reap_orphans", {}};

// A bool, or numpy's boolean scalar; anything else fails as a bool conversion does.
bool convert_flag(PyObject* object, const char* name, bool& out) {
  // A null object means the argument was not passed, so out keeps the option's existing default.
  // numpy.True_ is accepted by bool_like_value. A value such as 1 falls through to
  // convert_argument and fails or succeeds exactly as a plain bool argument would.
  if (object == nullptr || bool_like_value(object, out)) return true;
  return convert_argument(object, name, out);
}

// PyUnicode_FromStringAndSize decodes the bytes as UTF-8 and returns nullptr with a Python error
// set if that fails.
PyObject* text_or_null(const std::string& text) { return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())); }

// Builds a dict with four string keys from the started sandbox. On any failure it returns nullptr
// with the error set, and PyRef drops the partly built dict.
PyObject* started_dict(const sandbox::StartedSandbox& started) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Pointers into started avoid copying the strings; they stay valid for the whole loop because
  // started outlives this call.
  const std::pair<const char*, const std::string*> entries[] = {{"requested_source", &started.requested_source},
                                                                {"resolved_source", &started.resolved_source},
                                                                {"address", &started.address},
                                                                {"container_id", &started.container_id}};
  for (const auto& [key, value] : entries) {
    PyRef text = PyRef::steal(text_or_null(*value));
    if (!text || PyDict_SetItemString(dict.get(), key, text.get()) < 0) return nullptr;
  }
  // release hands the dict's reference to the caller without a decrement.
  return dict.release();
}

PyObject* sandbox_start_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 11> values{};
    if (!parse_arguments(kStart, args, nargs, kwnames, values)) return nullptr;
    std::string source_text;
    SandboxStartOptions options;
    std::optional<std::vector<std::string>> packages;
    std::optional<std::vector<std::string>> imports;
    std::optional<std::string> kwargs_json;
    std::optional<std::string> vectorization_mode;
    // The conversions short-circuit, so the first bad argument raises its own error and the rest
    // are not converted.
    if (!convert_argument(values[0], "source", source_text) ||
        !convert_argument(values[1], "base_image", options.base_image) ||
        !convert_argument(values[2], "tovrel_package", options.tovrel_package) ||
        !convert_argument(values[3], "packages", packages) || !convert_argument(values[4], "imports", imports) ||
        !convert_argument(values[5], "kwargs_json", kwargs_json) ||
        !convert_argument(values[6], "num_envs", options.num_envs) ||
        !convert_argument(values[7], "vectorization_mode", vectorization_mode) ||
        !convert_flag(values[8], "trust_remote_code", options.trust_remote_code) ||
        !convert_flag(values[9], "allow_unpinned_hf", options.allow_unpinned_hf) ||
        !convert_argument(values[10], "build_memory", options.build_memory)) {
      return nullptr;
    }
    // An absent packages or imports argument becomes an empty list rather than an error.
    options.packages = std::move(packages).value_or(std::vector<std::string>{});
    options.imports = std::move(imports).value_or(std::vector<std::string>{});
    // The mode is parsed while the lock is still held, so a bad mode raises ValueError at once.
    // Other start failures arrive later as RuntimeError.
    auto mode = sandbox::parse_vectorization_mode(vectorization_mode);
    if (!mode) return raise(PyExc_ValueError, mode.error().to_string());
    options.vectorization_mode = *mode;

    // These carry the outcome out of the released region. No Python object or exception may be
    // touched without the lock, so errors are kept as PendingError and raised only after the lock
    // is reacquired.
    std::optional<sandbox::StartedSandbox> started;
    std::optional<PendingError> failure;
    // SignalWatch is created while the lock is still held, before the build and readiness wait
    // begin.
    SignalWatch watch;
    {
      ReleasedLock released;
      // The immediately invoked lambda lets each failure return early while ReleasedLock still
      // reacquires the lock at the end of the enclosing block.
      [&] {
        auto source = sandbox::SandboxSource::parse(source_text);
        if (!source) {
          failure = PendingError{PyExc_RuntimeError, source.error().to_string()};
          return;
        }
        if (kwargs_json) {
          auto parsed = sandbox::parse_json(*kwargs_json);
          if (!parsed) {
            // The text names ValueError, but the exception is raised as RuntimeError like every
            // other failure in this region.
            failure = PendingError{PyExc_RuntimeError, "ValueError: kwargs must be valid JSON: " + parsed.error()};
            return;
          }
          auto* object = parsed->as_object();
          if (!object) {
            failure = PendingError{PyExc_RuntimeError, "ValueError: kwargs JSON must decode to an object"};
            return;
          }
          options.kwargs = *object;
        }
        // The callback lets start_sandbox_env poll watch.keep_going, so an interruption can end
        // the build or the wait.
        auto result = sandbox::start_sandbox_env(*source, options, {}, [&watch] { return watch.keep_going(); });
        if (!result) {
          failure = PendingError{PyExc_RuntimeError, result.error().to_string()};
          return;
        }
        started = std::move(*result);
      }();
    }
    // A Ctrl-C during the build or the wait ends the start (its container removed) and is
    // raised as itself, whatever the start then reported.
    if (watch.interrupted()) return watch.raise_interruption();
    // When neither an interruption nor a failure occurred, every path through the lambda has set
    // started, so dereferencing it is valid.
    if (failure) return failure->raise();
    return started_dict(*started);
  });
}

PyObject* sandbox_stop_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> values{};
    if (!parse_arguments(kStop, args, nargs, kwnames, values)) return nullptr;
    std::string container_id;
    if (!convert_argument(values[0], "container_id", container_id)) return nullptr;
    std::optional<std::string> failure;
    {
      ReleasedLock released;
      // Only the error text is kept while the lock is released; the Python exception is created
      // after the lock returns.
      if (auto stopped = sandbox::stop_sandbox_env(container_id); !stopped) failure = stopped.error().to_string();
    }
    // A failed stop surfaces as RuntimeError carrying the sandbox error's text.
    if (failure) return raise(PyExc_RuntimeError, *failure);
    Py_RETURN_NONE;
  });
}

PyObject* sandbox_reap_orphans(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 0> values{};
    // No parameters are declared, so any argument is rejected here before the lock is released.
    if (!parse_arguments(kReap, args, nargs, kwnames, values)) return nullptr;
    {
      ReleasedLock released;
      (void)sandbox::reap_sandbox_orphans();  // best effort: neither the list nor a failure is reported
    }
    Py_RETURN_NONE;
  });
}

// Each docstring holds only a text signature, which gives Python its parameter list and defaults
// with no further description.
PyMethodDef sandbox_functions[] = {
    {"sandbox_start_env", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sandbox_start_env)),
     METH_FASTCALL | METH_KEYWORDS,
     "sandbox_start_env($module, source, *, base_image=None, tovrel_package=None, packages=None, imports=None, "
     "kwargs_json=None, num_envs=1, vectorization_mode=None, trust_remote_code=False, allow_unpinned_hf=False, "
     "build_memory=None)\n--\n\n"},
    {"sandbox_stop_env", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sandbox_stop_env)),
     METH_FASTCALL | METH_KEYWORDS, "sandbox_stop_env($module, *, container_id)\n--\n\n"},
    {"sandbox_reap_orphans", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sandbox_reap_orphans)),
     METH_FASTCALL | METH_KEYWORDS, "sandbox_reap_orphans($module)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The sandbox registration step, called from the module's execution slot.
int register_sandbox_functions(PyObject* module) { return add_functions(module, sandbox_functions); }

}  // namespace tovrel::python
