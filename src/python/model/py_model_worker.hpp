// `PyModelWorker`: the engine's model worker over a `PyModel`'s callables, and the configure
// hook over its `configure_fn`. Every operation that reaches Python takes the interpreter
// lock for the call and may run on any blocking-pool thread, several at once; a Python
// failure becomes an internal error "Type: message". The flags and `native_chunk` touch no
// Python object. Callables are released with the lock (leaked once shutdown began).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/model/engine/engine.hpp"
#include "python/adapters/py_custom_hooks.hpp"

namespace tovrel::python {

struct ModelCallables {
  PyCallable predict;
  PyCallable predict_chunk;
  PyCallable predict_batch;
  PyCallable predict_chunk_batch;
  PyCallable on_episode_end;
  PyCallable on_close;
  std::optional<std::uint32_t> native_chunk;
  bool allow_fusion = true;
};

class PyModelWorker final : public model::ModelWorker {
 public:
  explicit PyModelWorker(ModelCallables callables) : callables_(std::move(callables)) {}

  std::optional<std::uint32_t> native_chunk() const override { return callables_.native_chunk; }
  bool has_predict_chunk() const override { return bool(callables_.predict_chunk); }
  bool has_predict_batch() const override { return bool(callables_.predict_batch); }
  bool has_predict_chunk_batch() const override { return bool(callables_.predict_chunk_batch); }
  bool allows_fusion() const override {
    return callables_.allow_fusion && (callables_.predict_batch || callables_.predict_chunk_batch);
  }

  model::ModelResult<model::PayloadValue> predict(model::PayloadValue input,
                                                  const pb::model_v1::EpisodeInfo& info) override;
  model::ModelResult<std::optional<model::PayloadValue>> predict_chunk(model::PayloadValue input, std::uint32_t horizon,
                                                                       const pb::model_v1::EpisodeInfo& info) override;
  model::ModelResult<std::vector<model::PayloadValue>> predict_batch(
      std::vector<model::PayloadValue> inputs, std::span<const pb::model_v1::EpisodeInfo> infos) override;
  model::ModelResult<std::vector<model::PayloadValue>> predict_chunk_batch(
      std::vector<model::PayloadValue> inputs, std::uint32_t horizon,
      std::span<const pb::model_v1::EpisodeInfo> infos) override;
  // The two request forms: a chunked call for one lane at horizon 2 or more when the model
  // has a chunk callable, else one predict_fn call for all lanes.
  model::ModelResult<model::PredictActions> predict_spec_less(model::ValidatedPredict request,
                                                              std::uint32_t horizon) override;
  model::ModelResult<std::vector<model::PredictActions>> predict_spec_less_batch(
      std::vector<model::ValidatedPredict> requests) override;
  model::ModelResult<void> on_episode_end(std::string_view episode_id) override;
  model::ModelResult<void> on_close() override;

  // The request forms themselves: one action per lane; the chunked form also gives the
  // actions queued behind the first (at most horizon - 1).
  model::ModelResult<std::vector<ValueTree>> predict_request(const model::ValidatedPredict& request);
  model::ModelResult<model::PredictActions> predict_chunk_request(const model::ValidatedPredict& request,
                                                                  std::uint32_t horizon);

 private:
  ModelCallables callables_;
};

// The user code of a configured route: custom inputs by path, observation and action encodings.
class PyRouteHooks final : public model::RouteHooks {
 public:
  PyRouteHooks(PyCustomTransforms customs, PyCustomEncodings encodings)
      : customs_(std::move(customs)), encodings_(std::move(encodings)) {}
  adapters::CustomTransformRegistry& custom_inputs() override { return customs_; }
  adapters::PayloadHook& observation_encodings() override { return encodings_; }
  std::expected<void, std::string> apply_action(model::PayloadValue& action) override {
    return encodings_.apply_action_encodings(action);
  }

 private:
  PyCustomTransforms customs_;
  PyCustomEncodings encodings_;
};

// {"episode_id": str ("" without info), "episode_seed": int or None}; null with an exception.
PyObject* episode_context_to_python(const pb::model_v1::EpisodeInfo* info);

// The configure hook: configure_fn(EnvContract) answering None (a route without a plan) or a
// dict with "plan" (an AdapterPlan) and optional "customs", "obs_encodings",
// "action_encodings".
class PyConfigureHook final : public model::ConfigureHook {
 public:
  explicit PyConfigureHook(PyCallable configure) : configure_(std::move(configure)) {}
  model::ModelResult<std::optional<model::RouteAdapter>> configure(std::string_view env_id,
                                                                   const EnvContract& env) override;

 private:
  PyCallable configure_;
};

}  // namespace tovrel::python
