// The Python-backed extension points of the adapters core for a served route: custom-input
// transforms keyed by the input's path text (an entrypoint text from a spec is never
// imported), and the observation and action encodings that rewrite model-side values. Each
// call takes the interpreter lock itself, so the engine may call from any thread; the
// callables are released with the lock (or leaked once the interpreter is shutting down).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <map>
#include <memory>
#include <string>

#include "adapters/apply/observation_transform.hpp"
#include "python/lib/py_ref.hpp"

namespace tovrel::python {

// One Python callable, kept alive by an owner that may be dropped on any thread.
class PyCallable {
 public:
  PyCallable() = default;
  explicit PyCallable(PyRef callable);
  explicit operator bool() const noexcept { return callable_ != nullptr; }
  PyObject* get() const noexcept { return callable_; }

 private:
  PyObject* callable_ = nullptr;
  std::shared_ptr<const void> keepalive_;
};

class PyCustomTransforms final : public adapters::CustomTransformRegistry {
 public:
  explicit PyCustomTransforms(std::map<std::string, PyCallable, std::less<>> transforms)
      : transforms_(std::move(transforms)) {}
  std::expected<std::optional<adapters::PayloadValue>, std::string> apply(
      std::string_view path_text, std::string_view transform, const adapters::ObservationMap& observation) override;

 private:
  std::map<std::string, PyCallable, std::less<>> transforms_;
};

// Observation encodings run as the payload hook; action encodings on a model's action.
class PyCustomEncodings final : public adapters::PayloadHook {
 public:
  PyCustomEncodings(PyCallable observation, PyCallable action)
      : observation_(std::move(observation)), action_(std::move(action)) {}
  std::expected<void, std::string> apply(adapters::PayloadValue& payload) override {
    return apply_obs_encodings(payload);
  }
  std::expected<void, std::string> apply_obs_encodings(adapters::PayloadValue& payload);
  std::expected<void, std::string> apply_action_encodings(adapters::PayloadValue& action);

 private:
  PyCallable observation_;
  PyCallable action_;
};

}  // namespace tovrel::python
