/*
 * Implements `ModelEngine` by looking routes up on the awaiting thread, packing the model work
 * into a body, and handing that body to the blocking pool through `hand_off`. A failed hand-off
 * becomes an internal "<operation> task panicked" error. Every body captures the shared
 * `EngineState`, so the worker, routes and meters stay alive for as long as the body runs, even if
 * its awaiter is gone. `grouped_predict` picks one of three paths: the fused
 * `run_grouped_predict`, one pool task that runs each group's own predict, or plain awaited
 * predicts. `on_episode_end` and `on_close` clear route windows under the route locks before they
 * tell the worker on the pool.
 */
#include "core/model/engine/model_engine.hpp"

#include "core/model/engine/blocking_hand_off.hpp"
#include "runtime/async/forced_unwind.hpp"

// Every awaited operation is made into a named local first: g++ 12 may destroy a temporary
// of a co_await expression twice.

namespace tovrel::model {
namespace {

// Example: ("predict", "routes map poisoned") gives "predict task panicked: routes map poisoned".
CoreError task_panicked(std::string_view operation, const std::string& failure) {
  return CoreError::internal(std::string(operation) + " task panicked: " + failure);
}

// One pool task that answers `count` groups; a task that panicked or was dropped fails each.
template <typename Body>
asio::awaitable<std::vector<ModelResult<PredictActions>>> hand_off_groups(const BlockingPool& pool, Body body,
                                                                          std::size_t count, const char* operation) {
  auto running = hand_off(pool, std::move(body));
  auto outcome = co_await std::move(running);
  // A whole-task failure is copied `count` times, so the caller still receives one outcome per
  // group.
  if (!outcome) {
    co_return std::vector<ModelResult<PredictActions>>(count, std::unexpected(task_panicked(operation, outcome.error())));
  }
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<ModelResult<std::vector<ValueTree>>> ServedModel::predict_actions(ValidatedPredict request) {
  auto pending = predict(std::move(request));
  auto actions = co_await std::move(pending);
  if (!actions) co_return std::unexpected(std::move(actions.error()));
  co_return std::move(actions->first);
}

// Each engine gets its own `AbandonableCalls`, so `abandon_calls` gives up only this engine's
// calls.
ModelEngine::ModelEngine(std::shared_ptr<ModelWorker> worker, std::shared_ptr<ConfigureHook> configure,
                         asio::any_io_executor blocking_pool, HandOffHooks hooks)
    : state_(std::make_shared<EngineState>()) {
  state_->worker = std::move(worker);
  state_->configure = std::move(configure);
  state_->blocking_pool =
      BlockingPool{std::move(blocking_pool), std::move(hooks), std::make_shared<async::AbandonableCalls>()};
}

void ModelEngine::abandon_calls() { state_->blocking_pool.calls->abandon(); }

// Returns a shared copy taken under `routes_lock`, so the entry outlives the lock. It returns null
// for an env_id with no plan or not resolved at all.
std::shared_ptr<RouteEntry> ModelEngine::find_route(std::string_view env_id) const {
  auto guard = state_->routes_lock.lock();
  auto found = state_->routes.find(env_id);
  return found == state_->routes.end() ? nullptr : found->second;
}

// An env_id never resolved defaults to horizon 1.
std::uint32_t ModelEngine::spec_less_horizon(std::string_view env_id) const {
  auto guard = state_->spec_less_lock.lock();
  auto found = state_->spec_less_horizons.find(env_id);
  return found == state_->spec_less_horizons.end() ? 1 : found->second;
}

std::vector<GroupRoute> ModelEngine::group_routes(const std::vector<ValidatedPredict>& groups) const {
  std::vector<GroupRoute> routes;
  routes.reserve(groups.size());
  for (const ValidatedPredict& group : groups) {
    if (auto route = find_route(group.context.env_id)) {
      routes.emplace_back(std::move(route));
    } else {
      routes.emplace_back(spec_less_horizon(group.context.env_id));
    }
  }
  return routes;
}

// One predict's body, with the route it was found on (or the horizon of a spec-less route).
struct PredictBody {
  std::shared_ptr<EngineState> state;
  std::shared_ptr<RouteEntry> route;
  std::uint32_t horizon = 1;
  ValidatedPredict request;

  // Checks `calls_stopped` when the body runs on the pool rather than when it is handed off, so a
  // cancel arriving in between still prevents the call.
  ModelResult<PredictActions> operator()() {
    if (state->worker->calls_stopped()) return std::unexpected(calls_stopped_error());
    if (route) return run_predict(*route, *state->worker, std::move(request), state->meters);
    return state->worker->predict_spec_less(std::move(request), horizon);
  }
};

// Route lookup happens on the caller's thread before the hand-off. A lookup that throws (a
// poisoned lock) becomes this request's error instead of escaping.
std::expected<PredictBody, CoreError> ModelEngine::predict_body(ValidatedPredict request) const {
  PredictBody body{state_, nullptr, 1, {}};
  try {
    body.route = find_route(request.context.env_id);
    if (!body.route) body.horizon = spec_less_horizon(request.context.env_id);
  } catch (const std::exception& error) {
    return std::unexpected(task_panicked("predict", error.what()));
  }
  body.request = std::move(request);
  return body;
}

asio::awaitable<ModelResult<PredictActions>> ModelEngine::predict(ValidatedPredict request) {
  auto body = predict_body(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto running = hand_off(state_->blocking_pool, std::move(*body));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(task_panicked("predict", outcome.error()));
  co_return std::move(*outcome);
}

// Each group's own predict, one after another in group order, in one task on the pool: the
// same calls and results as awaiting the predicts one by one, without a pool round trip (two
// thread wake-ups) between them. A body that fails fails its own group only, as its own task
// would.
asio::awaitable<std::vector<ModelResult<PredictActions>>> ModelEngine::predict_each(
    std::vector<ValidatedPredict> groups) {
  // Taken before `groups` is moved from, and used to size the failure vector if the whole task
  // fails.
  const std::size_t count = groups.size();
  std::vector<std::expected<PredictBody, CoreError>> bodies;
  bodies.reserve(count);
  // Every lookup happens here, before the hand-off; a body holding an error fails only its own
  // group inside the task.
  for (ValidatedPredict& group : groups) bodies.push_back(predict_body(std::move(group)));
  auto run_all = [bodies = std::move(bodies)]() mutable {
    std::vector<ModelResult<PredictActions>> results;
    results.reserve(bodies.size());
    for (auto& body : bodies) {
      if (!body) {
        results.push_back(std::unexpected(std::move(body.error())));
        continue;
      }
      try {
        results.push_back((*body)());
      } catch (const std::exception& error) {
        results.push_back(std::unexpected(task_panicked("predict", error.what())));
      } catch (...) {
        // Before an unknown exception is recorded as this group's failure,
        // `rethrow_if_forced_unwind` gets the chance to rethrow it.
        async::rethrow_if_forced_unwind();
        results.push_back(std::unexpected(task_panicked("predict", "unknown failure")));
      }
    }
    return results;
  };
  auto running = hand_off_groups(state_->blocking_pool, std::move(run_all), count, "predict");
  co_return co_await std::move(running);
}

asio::awaitable<std::vector<ModelResult<PredictActions>>> ModelEngine::grouped_predict(
    std::vector<ValidatedPredict> groups) {
  ModelWorker& model = *state_->worker;
  // Example: three groups on a worker that allows fusion and has `predict_batch` take the fused
  // path; a single group never does.
  const bool fused = model.allows_fusion() && (model.has_predict_chunk_batch() || model.has_predict_batch()) &&
                     groups.size() >= 2;
  std::vector<ModelResult<PredictActions>> results;
  if (!fused) {
    // Two or more unfusable groups share one pool task; a single group is awaited directly; an
    // empty list returns an empty vector.
    if (groups.size() >= 2) {
      auto each = predict_each(std::move(groups));
      co_return co_await std::move(each);
    }
    results.reserve(groups.size());
    for (ValidatedPredict& group : groups) {
      auto pending = predict(std::move(group));
      results.push_back(co_await std::move(pending));
    }
    co_return results;
  }
  const std::size_t count = groups.size();
  std::vector<GroupRoute> routes;
  // A lookup failure here fails every group, because no route is known for any of them.
  try {
    routes = group_routes(groups);
  } catch (const std::exception& error) {
    co_return std::vector<ModelResult<PredictActions>>(
        count, std::unexpected(task_panicked("grouped predict", error.what())));
  }
  // The body captures `state_` by shared pointer, so the worker and meters stay valid while it
  // runs on the pool.
  auto body = [state = state_, groups = std::move(groups), routes = std::move(routes)]() mutable {
    return run_grouped_predict(std::move(groups), std::move(routes), *state->worker, state->meters);
  };
  auto running = hand_off_groups(state_->blocking_pool, std::move(body), count, "grouped predict");
  co_return co_await std::move(running);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ModelEngine::held_totals() const {
  std::uint64_t episodes = 0, bytes = 0;
  try {
    auto guard = state_->routes_lock.lock();
    for (const auto& [env_id, route] : state_->routes) {
      // Relaxed loads read each counter on its own, so the totals need not match any single moment
      // across routes.
      episodes += route->counters->held_episodes.load(std::memory_order_relaxed);
      bytes += route->counters->held_state_bytes.load(std::memory_order_relaxed);
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a poisoned map reports no totals; the reply goes out without them
  }
  return std::pair{episodes, bytes};
}

// `exchange(0)` reads and resets in one step, so nanoseconds added concurrently are counted by
// exactly one take.
std::uint64_t ModelEngine::take_adapter_ns() { return state_->meters.adapter_ns_total.exchange(0); }

std::shared_ptr<AdapterResolver> ModelEngine::adapter_resolver() const {
  // Every resolver shares this engine's state, so routes it resolves are the ones `find_route` and
  // the predicts see.
  return std::make_shared<AdapterResolver>(state_);
}

asio::awaitable<ModelResult<void>> ModelEngine::on_episode_end(std::string env_id,
                                                               std::vector<std::string> episode_ids) {
  try {
    if (auto route = find_route(env_id)) {
      auto guard = route->lock.lock();
      // An empty list clears the route's whole window, and the model is told nothing (see the
      // early return below).
      if (episode_ids.empty()) {
        route->history.clear();
      } else {
        for (const std::string& id : episode_ids) route->history.remove_episode(id);
      }
      // Refreshes the counters from the trimmed history, so `held_totals` reflects the removal.
      route->counters->store_from(route->history);
    }
  } catch (const std::exception& error) {
    co_return std::unexpected(task_panicked("on_episode_end", error.what()));
  }
  if (episode_ids.empty()) co_return ModelResult<void>{};
  // Ids are told in order; the first failure stops the loop and is returned, and the remaining ids
  // go untold.
  auto body = [state = state_, ids = std::move(episode_ids)] {
    for (const std::string& id : ids) {
      // A cancelled run tells the model of no more episode ends; its close follows.
      if (state->worker->calls_stopped()) break;
      if (auto told = state->worker->on_episode_end(id); !told) return told;
    }
    return ModelResult<void>{};
  };
  auto running = hand_off(state_->blocking_pool, std::move(body));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(task_panicked("on_episode_end", outcome.error()));
  co_return std::move(*outcome);
}

asio::awaitable<ModelResult<void>> ModelEngine::on_close() {
  // A poisoned route is skipped (its failure reported) so the others are cleared and the
  // model still hears of the close; nothing escapes while the map lock is held.
  std::optional<std::string> poisoned;
  try {
    auto guard = state_->routes_lock.lock();
    for (const auto& [env_id, route] : state_->routes) {
      try {
        auto entry_guard = route->lock.lock();
        route->history.clear();
        route->counters->store_from(route->history);
      } catch (const std::exception& error) {
        // Only the first poisoned route's text is kept.
        if (!poisoned) poisoned = error.what();
      }
    }
  } catch (const std::exception& error) {
    poisoned = error.what();
  }
  auto body = [state = state_] { return state->worker->on_close(); };
  auto running = hand_off(state_->blocking_pool, std::move(body));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(task_panicked("on_close", outcome.error()));
  // The worker's own close failure wins. A poisoned route is reported only when the worker's close
  // succeeded.
  if (poisoned && *outcome) co_return std::unexpected(task_panicked("on_close", *poisoned));
  co_return std::move(*outcome);
}

}  // namespace tovrel::model
