// `ModelEngine`: one served model behind any number of environment routes. A route is named
// by its `env_id`; resolved with a plan it has a `RouteEntry`, resolved without one only a
// horizon, unresolved it predicts spec-less with horizon 1. The front ends (the model
// server's Join handling, the local model) are thin users of `ServedModel`. Model code and
// adapter work run only on the blocking pool given at construction (an empty pool: on the
// thread that awaits them); the async operations just look routes up and await. Every
// operation may run concurrently with every other.
// A failure inside a blocking task (an exception, a poisoned lock) becomes an internal error
// "<operation> task panicked: <text>" instead of ending the process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/engine/adapter_resolver.hpp"
#include "core/model/engine/blocking_hand_off.hpp"
#include "core/model/engine/model_worker.hpp"
#include "core/model/engine/predict_body.hpp"
#include "core/model/engine/route_adapter.hpp"

namespace tovrel::model {

class ServedModel {
 public:
  virtual ~ServedModel() = default;

  // The current step's actions only; the chunk's further steps are dropped.
  asio::awaitable<ModelResult<std::vector<ValueTree>>> predict_actions(ValidatedPredict request);
  virtual asio::awaitable<ModelResult<PredictActions>> predict(ValidatedPredict request) = 0;
  // One outcome per group, in group order; one group's failure never fails another.
  virtual asio::awaitable<std::vector<ModelResult<PredictActions>>> grouped_predict(
      std::vector<ValidatedPredict> groups) = 0;
  // (held_episodes, held_state_bytes) over all routes.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const = 0;
  // Adapter nanoseconds since the previous take.
  virtual std::uint64_t take_adapter_ns() = 0;
  // None when routes cannot be resolved (the front ends then run every route at horizon 1).
  virtual std::shared_ptr<AdapterResolver> adapter_resolver() const = 0;
  // Forgets the windows of the episodes (all of the route's when the list is empty) and tells
  // the model of each listed id.
  virtual asio::awaitable<ModelResult<void>> on_episode_end(std::string env_id,
                                                            std::vector<std::string> episode_ids) = 0;
  // Clears every route's windows (routes stay registered) and runs the model's close.
  virtual asio::awaitable<ModelResult<void>> on_close() = 0;
  // For a user that gives up on this model for good (any thread): no model call running now
  // or started later keeps a thread of the blocking pool from other models' calls (see
  // `AbandonableCalls`); each still runs to its end. A model without a pool has nothing to give up.
  virtual void abandon_calls() {}
  // For a user that cancelled its run (any thread): no model call starts from now on but the
  // close hook (see `ModelWorker::stop_calls`); a call running now finishes.
  virtual void stop_calls() {}
};

struct PredictBody;

class ModelEngine final : public ServedModel {
 public:
  // `hooks`: how its hand-offs to the pool meet the awaiting thread (see `HandOffHooks`).
  ModelEngine(std::shared_ptr<ModelWorker> worker, std::shared_ptr<ConfigureHook> configure,
              asio::any_io_executor blocking_pool, HandOffHooks hooks = {});

  asio::awaitable<ModelResult<PredictActions>> predict(ValidatedPredict request) override;
  asio::awaitable<std::vector<ModelResult<PredictActions>>> grouped_predict(
      std::vector<ValidatedPredict> groups) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const override;
  std::uint64_t take_adapter_ns() override;
  // Always a resolver: a model without a configure hook resolves every route spec-less at
  // the runtime's horizon, so its chunk callables serve that horizon.
  std::shared_ptr<AdapterResolver> adapter_resolver() const override;
  asio::awaitable<ModelResult<void>> on_episode_end(std::string env_id,
                                                    std::vector<std::string> episode_ids) override;
  asio::awaitable<ModelResult<void>> on_close() override;
  void abandon_calls() override;
  void stop_calls() override { state_->worker->stop_calls(); }

  std::shared_ptr<RouteEntry> find_route(std::string_view env_id) const;
  std::uint32_t spec_less_horizon(std::string_view env_id) const;
  std::vector<GroupRoute> group_routes(const std::vector<ValidatedPredict>& groups) const;

  ModelWorker& worker() const { return *state_->worker; }

 private:
  // Groups a model cannot fuse, each served by its own predict, all in one pool task.
  asio::awaitable<std::vector<ModelResult<PredictActions>>> predict_each(std::vector<ValidatedPredict> groups);
  std::expected<PredictBody, CoreError> predict_body(ValidatedPredict request) const;

  std::shared_ptr<EngineState> state_;
};

}  // namespace tovrel::model
