// `AdapterResolver`: resolves and releases the routes of one engine. A resolve checks the
// pinned horizon against the bound and the model's native chunk, runs the configure hook on
// the blocking pool, checks the plan's frame windows against the memory budget and decides
// whether observation history is negotiated; only then is the route registered, so a refused
// resolve changes nothing. Handles share the engine's maps; any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/engine/model_worker.hpp"
#include "core/model/engine/poison_mutex.hpp"
#include "core/model/engine/predict_body.hpp"
#include "core/model/engine/route_adapter.hpp"

namespace tovrel::model {

inline constexpr std::uint32_t kMaxExecutionHorizon = 1024;
inline constexpr std::uint64_t kDefaultFrameHistoryLimitBytes = std::uint64_t{1} << 31;

// What the engine and its resolvers share. Lock order: `routes_lock` before a route entry's
// lock; `spec_less_lock` is never held with another. Maps keyed by peer-chosen text are
// ordered maps (no hash flooding).
struct EngineState {
  std::shared_ptr<ModelWorker> worker;
  std::shared_ptr<ConfigureHook> configure;
  asio::any_io_executor blocking_pool;

  mutable PoisonMutex routes_lock{"routes map poisoned"};
  std::map<std::string, std::shared_ptr<RouteEntry>, std::less<>> routes;
  mutable PoisonMutex spec_less_lock{"spec-less horizons poisoned"};
  std::map<std::string, std::uint32_t, std::less<>> spec_less_horizons;
  EngineMeters meters;
};

// TOVREL_FRAME_HISTORY_LIMIT_BYTES: trimmed, an unsigned decimal with an optional '+';
// anything else (absent, empty, signed, too large) is the default 2^31.
std::uint64_t frame_history_limit_bytes();
std::uint64_t parse_frame_history_limit(std::optional<std::string_view> text);

class AdapterResolver {
 public:
  explicit AdapterResolver(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

  asio::awaitable<ModelResult<pb::model_v1::ResolveAdapterResponse>> resolve_adapter(std::string env_id,
                                                                                    EnvContract env,
                                                                                    std::uint32_t execution_horizon,
                                                                                    bool delivers_history);
  // Forgets the route (plan and spec-less horizon); succeeds for an unknown route too.
  asio::awaitable<ModelResult<void>> release_adapter(std::string env_id);

  // The checks made before the configure hook runs (horizon bound, native chunk).
  ModelResult<void> check_horizon(std::uint32_t execution_horizon) const;
  // Registers a configured route after its history checks; the answer's history part.
  ModelResult<pb::model_v1::ResolveAdapterResponse> register_route(std::string_view env_id, const EnvContract& env,
                                                                  std::optional<RouteAdapter> adapter,
                                                                  std::uint32_t execution_horizon,
                                                                  bool delivers_history);

 private:
  std::shared_ptr<EngineState> state_;
};

}  // namespace tovrel::model
