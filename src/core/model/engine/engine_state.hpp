// `EngineState`: what one model engine and the adapter resolvers it hands out share (the
// worker, the configure hook, the blocking pool, the resolved routes and the meters). Used by
// `ModelEngine` and `AdapterResolver`; any thread, under the locks named below.
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/model/engine/blocking_hand_off.hpp"
#include "core/model/engine/model_worker.hpp"
#include "core/model/engine/poison_mutex.hpp"
#include "core/model/engine/predict_body.hpp"
#include "core/model/engine/route_adapter.hpp"

namespace tovrel::model {

// Lock order: `routes_lock` before a route entry's lock; `spec_less_lock` is never held with
// another. Maps keyed by peer-chosen text are ordered maps (no hash flooding).
struct EngineState {
  std::shared_ptr<ModelWorker> worker;
  std::shared_ptr<ConfigureHook> configure;
  BlockingPool blocking_pool;

  mutable PoisonMutex routes_lock{"routes map poisoned"};
  std::map<std::string, std::shared_ptr<RouteEntry>, std::less<>> routes;
  mutable PoisonMutex spec_less_lock{"spec-less horizons poisoned"};
  std::map<std::string, std::uint32_t, std::less<>> spec_less_horizons;
  EngineMeters meters;
};

}  // namespace tovrel::model
