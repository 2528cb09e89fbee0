// `ModelWorker`: what the engine needs of a served model (the user's callables behind it),
// with the request and result records every predict path shares. Implementations are called
// from blocking-pool threads, possibly several at once, and do their own locking (the Python
// worker takes the interpreter lock per call). The flag queries and `native_chunk` must be
// cheap: the engine asks them on every predict.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/payload/payload_value.hpp"
#include "grpc/errors/core_error.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/messages/model_v1.hpp"
#include "spaces/value_tree.hpp"

namespace tovrel::model {

using grpc_layer::CoreError;
using adapters::PayloadValue;

template <typename T>
using ModelResult = std::expected<T, CoreError>;

// A model failure that is not recoverable: how the engine, its adapter resolver and the model
// server's request handling refuse a request or a model's answer.
inline CoreError model_failure(std::string message) { return CoreError::model(std::move(message), false); }

// What a call refused after `ModelWorker::stop_calls` answers.
inline CoreError calls_stopped_error() {
  return CoreError::internal("model calls were stopped: the run was cancelled");
}

// One predict request after validation: its fields as received, the lane count (one lane per
// episode row, at least 1) and the route's environment record, which the serving side sets
// before the predict so the observation can be decoded.
struct ValidatedPredict {
  std::optional<std::int64_t> step;
  pb::model_v1::AdapterContext context;
  std::vector<pb::model_v1::EpisodeInfo> episode_info;
  std::vector<pb::model_v1::ObservationHistoryFrame> history;
  std::optional<pb::spaces_v1::SpaceValue> observation;
  std::size_t lanes = 0;
  std::shared_ptr<const EnvContract> env;
};

// The environment actions of one predict: step 0 of every lane, then the chunk steps that
// every lane has (each a list with one action per lane).
struct PredictActions {
  std::vector<ValueTree> first;
  std::vector<std::vector<ValueTree>> further_steps;
};

class ModelWorker {
 public:
  virtual ~ModelWorker() = default;

  virtual std::optional<std::uint32_t> native_chunk() const = 0;
  virtual bool has_predict_chunk() const = 0;
  virtual bool has_predict_batch() const = 0;
  virtual bool has_predict_chunk_batch() const = 0;
  // Fusion allowed and a batch callable (plain or chunked) present.
  virtual bool allows_fusion() const = 0;

  virtual ModelResult<PayloadValue> predict(PayloadValue input, const pb::model_v1::EpisodeInfo& info) = 0;
  // Nothing when the chunk callable answered None.
  virtual ModelResult<std::optional<PayloadValue>> predict_chunk(PayloadValue input, std::uint32_t horizon,
                                                                 const pb::model_v1::EpisodeInfo& info) = 0;
  virtual ModelResult<std::vector<PayloadValue>> predict_batch(std::vector<PayloadValue> inputs,
                                                               std::span<const pb::model_v1::EpisodeInfo> infos) = 0;
  virtual ModelResult<std::vector<PayloadValue>> predict_chunk_batch(
      std::vector<PayloadValue> inputs, std::uint32_t horizon, std::span<const pb::model_v1::EpisodeInfo> infos) = 0;
  // The predict of a route without an adapter plan: the request as received.
  virtual ModelResult<PredictActions> predict_spec_less(ValidatedPredict request, std::uint32_t horizon) = 0;
  // One-lane requests of one such route at horizon 1, answered together (by the batch
  // callable where the worker fuses): one result per request, in order. By default each alone.
  virtual ModelResult<std::vector<PredictActions>> predict_spec_less_batch(std::vector<ValidatedPredict> requests) {
    std::vector<PredictActions> answers;
    for (ValidatedPredict& request : requests) {
      if (calls_stopped()) return std::unexpected(calls_stopped_error());
      auto answer = predict_spec_less(std::move(request), 1);
      if (!answer) return std::unexpected(std::move(answer.error()));
      answers.push_back(std::move(*answer));
    }
    return answers;
  }

  virtual ModelResult<void> on_episode_end(std::string_view episode_id) = 0;
  virtual ModelResult<void> on_close() = 0;

  // For a run that was cancelled: from now on the engine starts none of this worker's calls
  // (nor the route's custom input and encoding hooks, nor the configure hook) but `on_close`;
  // a call running now finishes. Every call of one trip to the pool checks it before it
  // starts, so a trip that serves several lanes ends after the running one. Any thread.
  void stop_calls() { calls_stopped_.store(true, std::memory_order_release); }
  bool calls_stopped() const { return calls_stopped_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> calls_stopped_{false};
};

}  // namespace tovrel::model
