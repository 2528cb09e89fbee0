// `_tovrel_testing`: exposes the binding helpers to the Python tests (argument messages,
// the mapping of client errors to exceptions, releasing objects from other threads).
#include <chrono>
#include <memory>
#include <thread>

#include "grpc/errors/core_error.hpp"
#include "grpc/protocol/peer_info.hpp"
#include "python/lib/arguments.hpp"
#include "python/lib/entry_point.hpp"
#include "python/lib/interpreter_lock.hpp"
#include "python/lib/module_registry.hpp"
#include "python/registration.hpp"
#include "python/telemetry/process_telemetry.hpp"
#include "python/telemetry/profiler.hpp"
#include "python/tensor/tensor_object.hpp"

namespace tovrel::python {
namespace {

using grpc_layer::CoreError;
using grpc_layer::EnvironmentError;
using grpc_layer::EnvironmentErrorCode;

constexpr Signature<4> kProbe{"probe", {{{"a"}, {"b", Default}, {"c", KeywordOnly}, {"d", OptionalKeyword}}}};

// Returns the parsed values as a tuple (None for those not given); converts `b` to a list
// of integers and `d` to a str map so that conversion notes can be seen.
PyObject* probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 4> values{};
    if (!parse_arguments(kProbe, args, nargs, kwnames, values)) return nullptr;
    std::optional<std::vector<std::int64_t>> b;
    std::optional<std::map<std::string, std::string>> d;
    if (!convert_argument(values[1], "b", b) || !convert_argument(values[3], "d", d)) return nullptr;
    for (PyObject*& value : values) {
      if (value == nullptr) value = Py_None;
    }
    return PyTuple_Pack(4, values[0], values[1], values[2], values[3]);
  });
}

EnvironmentErrorCode code_named(std::string_view name) {
  for (auto code : {EnvironmentErrorCode::Unspecified, EnvironmentErrorCode::Timeout, EnvironmentErrorCode::InvalidAction,
                    EnvironmentErrorCode::NotReady, EnvironmentErrorCode::Busy, EnvironmentErrorCode::Internal,
                    EnvironmentErrorCode::Crashed, EnvironmentErrorCode::Cancelled, EnvironmentErrorCode::Closed}) {
    if (grpc_layer::environment_error_code_name(code) == name) return code;
  }
  return EnvironmentErrorCode::Unspecified;
}

constexpr Signature<3> kRaise{"raise_core_error", {{{"kind"}, {"text"}, {"nanoseconds", Default}}}};

// raise_core_error(kind, text, nanoseconds=0): kind is "address", "connection", "timeout",
// "model", "server", "internal", or an environment code name ("TIMEOUT", "CRASHED", ...).
PyObject* raise_core_error_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 3> values{};
    if (!parse_arguments(kRaise, args, nargs, kwnames, values)) return nullptr;
    std::string kind, text;
    std::int64_t nanoseconds = 0;
    if (!convert_argument(values[0], "kind", kind) || !convert_argument(values[1], "text", text) ||
        !convert_argument(values[2], "nanoseconds", nanoseconds)) {
      return nullptr;
    }
    if (kind == "address") return raise_core_error(CoreError::address(text));
    if (kind == "connection") return raise_core_error(CoreError::connection(text));
    if (kind == "timeout") return raise_core_error(CoreError::timeout(std::chrono::nanoseconds(nanoseconds), text));
    if (kind == "model") return raise_core_error(CoreError::model(text, false));
    if (kind == "server") return raise_core_error(CoreError::server(text));
    if (kind == "internal") return raise_core_error(CoreError::internal(text));
    return raise_core_error(CoreError::environment(EnvironmentError{code_named(kind), text, false}));
  });
}

// Hands a keepalive of `object` to a native thread that drops it without the lock, while
// this thread waits with the lock released.
PyObject* release_on_thread(PyObject*, PyObject* object) {
  return guarded([&]() -> PyObject* {
    std::shared_ptr<const void> keepalive = python_keepalive(PyRef::borrow(object));
    {
      ReleasedLock released;
      std::thread([held = std::move(keepalive)]() mutable { held.reset(); }).join();
    }
    Py_RETURN_NONE;
  });
}

PyObject* raise_internal(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { throw std::logic_error("broken invariant"); });
}

// init_process_telemetry(role): what each client, server and model worker calls first.
PyObject* init_telemetry(PyObject*, PyObject* role) {
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!from_python(role, text)) return nullptr;
    telemetry::init_process_telemetry(text);
    Py_RETURN_NONE;
  });
}

constexpr Signature<2> kProfile{"profile", {{{"role"}, {"samples"}}}};

// profile(role, samples): a collector as a component makes one (switches read now), fed
// (phase, nanoseconds, bytes) samples and reported twice; returns whether it was enabled.
PyObject* profile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> values{};
    if (!parse_arguments(kProfile, args, nargs, kwnames, values)) return nullptr;
    std::string role;
    if (!convert_argument(values[0], "role", role)) return nullptr;
    PyRef samples = PyRef::steal(PySequence_Fast(values[1], "samples must be a sequence"));
    if (!samples) return nullptr;
    auto profiler = telemetry::Profiler::create(role);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(samples.get()); ++i) {
      const char* phase = nullptr;
      long long nanoseconds = 0;
      unsigned long long bytes = 0;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(samples.get(), i), "sLK", &phase, &nanoseconds, &bytes)) {
        return nullptr;
      }
      profiler->record(phase, std::chrono::nanoseconds(nanoseconds), bytes);
    }
    profiler->report();
    profiler->report();
    return PyBool_FromLong(profiler->enabled());
  });
}

constexpr Signature<5> kStrided{"strided_tensor", {{{"data"}, {"dtype"}, {"shape"}, {"strides"}, {"byte_offset"}}}};

// strided_tensor(data, dtype, shape, strides, byte_offset): a view over a copy of `data`
// with element strides, as the codecs hand out; an instance of this module's own Tensor
// class, built from the same sources as the real one.
PyObject* strided_tensor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 5> values{};
    if (!parse_arguments(kStrided, args, nargs, kwnames, values)) return nullptr;
    std::string dtype_text;
    std::vector<std::int64_t> shape, strides;
    std::uint64_t byte_offset = 0;
    if (!PyBytes_Check(values[0])) return raise(PyExc_TypeError, "data must be bytes");
    if (!convert_argument(values[1], "dtype", dtype_text) || !convert_argument(values[2], "shape", shape) ||
        !convert_argument(values[3], "strides", strides) || !convert_argument(values[4], "byte_offset", byte_offset)) {
      return nullptr;
    }
    auto dtype = DType::from_name(dtype_text);
    if (!dtype) return raise(PyExc_ValueError, "unknown dtype");
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(values[0]));
    Storage storage = AlignedBytes::copy_from_slice({data, static_cast<std::size_t>(PyBytes_GET_SIZE(values[0]))});
    auto tensor = Tensor::from_parts(std::move(storage), *dtype, std::move(shape), std::move(strides), byte_offset);
    if (!tensor) return raise_tensor_error(tensor.error());
    return wrap_tensor(std::move(*tensor));
  });
}

PyObject* string_map(const std::map<std::string, std::string>& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    if (!text || PyDict_SetItemString(dict.get(), key.c_str(), text.get()) < 0) return nullptr;
  }
  return dict.release();
}

// local_peer_info(component): the description the next handshake would carry, as a dict.
PyObject* local_peer_info(PyObject*, PyObject* component) {
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!from_python(component, text)) return nullptr;
    auto info = grpc_layer::local_peer_info(text);
    PyRef frameworks = PyRef::steal(string_map(info.framework_versions));
    PyRef extra = PyRef::steal(string_map(info.extra));
    if (!frameworks || !extra) return nullptr;
    return Py_BuildValue("{s:s#,s:s#,s:s#,s:s#,s:s#,s:s#,s:s#,s:O,s:O}", "component", info.component.data(),
                         static_cast<Py_ssize_t>(info.component.size()), "package_version",
                         info.package_version.data(), static_cast<Py_ssize_t>(info.package_version.size()),
                         "language", info.language.data(), static_cast<Py_ssize_t>(info.language.size()),
                         "language_version", info.language_version.data(),
                         static_cast<Py_ssize_t>(info.language_version.size()), "os", info.os.data(),
                         static_cast<Py_ssize_t>(info.os.size()), "os_version", info.os_version.data(),
                         static_cast<Py_ssize_t>(info.os_version.size()), "arch", info.arch.data(),
                         static_cast<Py_ssize_t>(info.arch.size()), "framework_versions", frameworks.get(), "extra",
                         extra.get());
  });
}

// carry_as_text(callable): calls it, and raises what it raised as RuntimeError "Type: message".
PyObject* carry_as_text(PyObject*, PyObject* callable) {
  return guarded([&]() -> PyObject* {
    PyRef result = PyRef::steal(PyObject_CallNoArgs(callable));
    if (result) return result.release();
    PendingError pending = take_current_exception_as_text();
    if (pending.type == nullptr) return nullptr;  // an interrupt stays as it is
    return pending.raise();
  });
}

PyMethodDef functions[] = {
    {"carry_as_text", carry_as_text, METH_O, nullptr},
    {"local_peer_info", local_peer_info, METH_O, nullptr},
    {"strided_tensor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(strided_tensor)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"init_process_telemetry", init_telemetry, METH_O, nullptr},
    {"profile", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(profile)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe)), METH_FASTCALL | METH_KEYWORDS,
     "probe($module, a, b=None, *, c, d=None)\n--\n\n"},
    {"raise_core_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_core_error_probe)),
     METH_FASTCALL | METH_KEYWORDS, "raise_core_error($module, kind, text, nanoseconds=0)\n--\n\n"},
    {"release_on_thread", release_on_thread, METH_O, nullptr},
    {"raise_internal", raise_internal, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Also registers this module's own `_set_python_peer_info`, built from the module's source,
// which writes the override slot that local_peer_info reads here.
int exec_module(PyObject* module) {
  if (add_functions(module, functions) < 0) return -1;
  return register_peer_info_function(module);
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_tovrel_testing", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tovrel::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tovrel_testing() {
  return PyModuleDef_Init(&tovrel::python::definition);
}
