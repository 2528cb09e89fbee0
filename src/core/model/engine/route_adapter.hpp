// The state of one served route: `RouteAdapter` (what the configure hook answered, plus the
// horizon and history flag pinned at resolution; never changed afterwards, shared by handle),
// `RouteEntry` (the adapter with the route's frame history, behind the entry's lock) and
// `HeldCounters` (what the history holds, readable without that lock). `ConfigureHook` is the
// model's route configuration, run on a blocking-pool thread once per resolution.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/apply/frame_history.hpp"
#include "adapters/apply/observation_transform.hpp"
#include "adapters/plan/adapter_plan.hpp"
#include "core/model/engine/model_worker.hpp"
#include "core/model/engine/poison_mutex.hpp"

namespace tovrel::model {

// The user code of a route: custom input transforms, observation encodings (run on each
// assembled payload) and action encodings (run on each model action before the plan).
// Observation calls happen under the route entry's lock; action calls may run at once from
// several threads.
class RouteHooks {
 public:
  virtual ~RouteHooks() = default;
  virtual adapters::CustomTransformRegistry& custom_inputs() = 0;
  virtual adapters::PayloadHook& observation_encodings() = 0;
  virtual std::expected<void, std::string> apply_action(PayloadValue& action) = 0;
};

struct RouteAdapter {
  std::shared_ptr<const adapters::AdapterPlan> plan;
  // The environment's spaces the plan was resolved against.
  std::optional<SpaceSpec> observation_space;
  std::optional<SpaceSpec> action_space;
  std::shared_ptr<RouteHooks> hooks;  // null: no user code
  std::uint32_t execution_horizon = 1;
  bool history_negotiated = false;
};

struct HeldCounters {
  std::atomic<std::uint64_t> held_episodes{0};
  std::atomic<std::uint64_t> held_state_bytes{0};

  void store_from(const adapters::FrameHistory& history) {
    held_episodes.store(history.episode_count(), std::memory_order_relaxed);
    held_state_bytes.store(history.held_bytes(), std::memory_order_relaxed);
  }
};

struct RouteEntry {
  explicit RouteEntry(std::shared_ptr<const RouteAdapter> route_adapter)
      : adapter(std::move(route_adapter)), counters(std::make_shared<HeldCounters>()) {}

  PoisonMutex lock{"route entry poisoned"};
  std::shared_ptr<const RouteAdapter> adapter;
  adapters::FrameHistory history;  // guarded by lock
  std::shared_ptr<HeldCounters> counters;
};

class ConfigureHook {
 public:
  virtual ~ConfigureHook() = default;
  // The route's adapter (horizon 1, no history yet), nothing for a route served without a
  // plan, or an error. Called on a blocking-pool thread.
  virtual ModelResult<std::optional<RouteAdapter>> configure(std::string_view env_id, const EnvContract& env) = 0;
};

}  // namespace tovrel::model
