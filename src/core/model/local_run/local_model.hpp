// `LocalModel`: the model side of a local run. It drives the in-process model engine directly
// (no gRPC) and answers each group of a grouped predict the way a model server's reply would:
// the response in wire form with its timings, or the group's own failure naming the endpoint
// "local-model". Every engine call goes through one first-come-first-served gate, so an
// eviction never overlaps a predict. Calls own what they use: the driver may abandon one.
#pragma once

#include <atomic>
#include <memory>

#include "core/model/engine/engine.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/driver/driver_sides.hpp"

namespace tovrel::model {

inline constexpr std::string_view local_model_endpoint = "local-model";

// The engine and the gate that lets one call reach it at a time; the run's close goes through
// the same gate, and waits for the call holding it only so long (see `entered`).
struct ModelGate {
  explicit ModelGate(std::shared_ptr<ServedModel> served) : engine(std::move(served)) {}
  std::shared_ptr<ServedModel> engine;
  async::AsyncMutex lock;

  // Takes the gate for one engine call and notes when.
  asio::awaitable<async::AsyncMutex::Guard> enter();
  // When the call holding the gate (or the last one) took it.
  async::Deadline entered() const { return async::Deadline(async::Clock::duration(entered_.load())); }

 private:
  std::atomic<async::Clock::duration::rep> entered_{0};
};

class LocalModel final : public runtime::ModelSide {
 public:
  LocalModel(std::shared_ptr<ModelGate> gate, std::shared_ptr<const EnvContract> contract);
  LocalModel(std::shared_ptr<ServedModel> engine, std::shared_ptr<const EnvContract> contract)
      : LocalModel(std::make_shared<ModelGate>(std::move(engine)), std::move(contract)) {}

  // Set by the local run from the adapter resolution's answer.
  void set_history_negotiated(bool negotiated) { history_negotiated_ = negotiated; }
  bool history_negotiated() const override { return history_negotiated_; }

  asio::awaitable<std::expected<runtime::GroupedPredictAnswer, runtime::RuntimeError>> grouped_predict(
      pb::model_v1::GroupedPredictRequest request) override;
  // Releases the named episodes' frame history and tells the model they ended.
  asio::awaitable<std::expected<void, std::string>> reset_adapter(pb::model_v1::ResetAdapterRequest request) override;
  // The route stays registered in the engine until the run's close hook: nothing to do.
  asio::awaitable<std::expected<void, std::string>> close_route(pb::model_v1::ReleaseAdapterRequest request) override;

 private:
  std::shared_ptr<ModelGate> gate_;
  std::shared_ptr<const EnvContract> contract_;
  bool history_negotiated_ = false;
  // Grouped predicts started and not yet returned. The driver asks for an eviction only while
  // it holds the model side, so one still running then is a predict it gave up on.
  std::shared_ptr<std::atomic<int>> running_predicts_ = std::make_shared<std::atomic<int>>(0);
};

// The model-endpoint failure of a core error: endpoint "local-model", its display text, and
// recoverable for connection and time-out errors or as an environment or model error says.
runtime::RuntimeError local_model_error(grpc_layer::CoreError error);

}  // namespace tovrel::model
