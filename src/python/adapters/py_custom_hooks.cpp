/*
 * Lets core adapter code run Python callables as custom transforms and encodings. Each entry point
 * takes the interpreter lock through `AcquiredLock`, and returns a shutdown message instead if the
 * lock cannot be held. It then converts adapter values to Python, calls the callable through
 * `call_with` and converts the result back. Every Python error becomes a string error through
 * `take_exception_text`, so no exception stays pending. `PyCustomTransforms` looks up a callable
 * by placement path and passes it the whole observation as a dict; `PyCustomEncodings` passes a
 * payload through an optional callable and replaces it in place.
 */
#include "python/adapters/py_custom_hooks.hpp"

#include <fmt/format.h>

#include "python/adapters/adapter_values.hpp"
#include "python/lib/errors.hpp"
#include "python/lib/interpreter_lock.hpp"

namespace tovrel::python {
namespace {

// Calls `callable(converted value)` and converts the result back; the lock is held.
std::expected<adapters::PayloadValue, std::string> call_with(PyObject* callable, PyObject* argument) {
  // A null argument means the conversion that built it failed, so that pending exception becomes
  // the error.
  if (argument == nullptr) return std::unexpected(take_exception_text());
  // Takes ownership of the argument, so its reference is released on every return path.
  PyRef owned = PyRef::steal(argument);
  PyRef result = PyRef::steal(call_python_or_park([&] { return PyObject_CallOneArg(callable, owned.get()); }));
  if (!result) return std::unexpected(take_exception_text());
  auto converted = adapter_value_from_python(result.get());
  // The callable's result must itself be a convertible adapter value, otherwise the conversion
  // error is returned.
  if (!converted) return std::unexpected(take_exception_text());
  return std::move(*converted);
}

const std::string kShuttingDown = "the Python interpreter is shutting down";

std::expected<void, std::string> run_encoding(const PyCallable& callable, adapters::PayloadValue& value) {
  // With no callable set the encoding is a successful no-op and the value is left untouched.
  if (!callable) return {};
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(kShuttingDown);
  auto replaced = call_with(callable.get(), adapter_value_to_python(value));
  if (!replaced) return std::unexpected(replaced.error());
  // The value is replaced only on success; on any error the caller's value is unchanged.
  value = std::move(*replaced);
  return {};
}

}  // namespace

// Keeps the raw pointer for calls and hands ownership of the reference to `python_keepalive`.
PyCallable::PyCallable(PyRef callable) : callable_(callable.get()), keepalive_(python_keepalive(std::move(callable))) {}

std::expected<std::optional<adapters::PayloadValue>, std::string> PyCustomTransforms::apply(
    std::string_view path_text, std::string_view, const adapters::ObservationMap& observation) {
  // An unregistered path fails before the interpreter lock is taken.
  auto found = transforms_.find(path_text);
  if (found == transforms_.end()) {
    return std::unexpected(fmt::format("no custom transform registered for '{}'", path_text));
  }
  AcquiredLock lock;
  if (!lock.held()) return std::unexpected(kShuttingDown);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return std::unexpected(take_exception_text());
  for (const auto& [key, value] : observation) {
    PyRef item = PyRef::steal(adapter_value_to_python(value));
    // The key is built only when the value converted; otherwise the key stays null, and the error
    // taken below is the value's conversion error.
    PyRef key_object = PyRef::steal(item ? PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))
                                         : nullptr);
    if (!key_object || PyDict_SetItem(dict.get(), key_object.get(), item.get()) < 0) {
      return std::unexpected(take_exception_text());
    }
  }
  // `release` hands the dict's reference to `call_with`, which takes ownership of it.
  auto value = call_with(found->second.get(), dict.release());
  if (!value) return std::unexpected(value.error());
  // On success the optional is always engaged.
  return std::optional<adapters::PayloadValue>(std::move(*value));
}

std::expected<void, std::string> PyCustomEncodings::apply_obs_encodings(adapters::PayloadValue& payload) {
  return run_encoding(observation_, payload);
}

std::expected<void, std::string> PyCustomEncodings::apply_action_encodings(adapters::PayloadValue& action) {
  return run_encoding(action_, action);
}

}  // namespace tovrel::python
