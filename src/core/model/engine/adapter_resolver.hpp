// `AdapterResolver`: resolves and releases the routes of one engine. A resolve checks the
// pinned horizon against the bound and the model's native chunk, runs the configure hook on
// the blocking pool (a model without one resolves spec-less), checks the plan's frame windows
// against the memory budget and decides whether observation history is negotiated; only then
// is the route registered, so a refused resolve changes nothing. Handles share the engine's maps; any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/engine/engine_state.hpp"
#include "core/model/engine/model_worker.hpp"

namespace tovrel::model {

inline constexpr std::uint32_t kMaxExecutionHorizon = 1024;
inline constexpr std::uint64_t kDefaultFrameHistoryLimitBytes = std::uint64_t{1} << 31;

// Logs at WARN that chunking is inactive on the route when the horizon is 2 or more: the
// resolver for a model without a chunk callable, and the model server and the local run for a
// served model that offers no resolver (its routes run at horizon 1, so it re-plans every step).
void warn_chunking_inactive(std::string_view env_id, std::uint32_t execution_horizon);

// TOVREL_FRAME_HISTORY_LIMIT_BYTES: trimmed, an unsigned decimal with an optional '+';
// anything else (absent, empty, signed, too large) is the default 2^31.
std::uint64_t frame_history_limit_bytes();
std::uint64_t parse_frame_history_limit(std::optional<std::string_view> text);

class AdapterResolver {
 public:
  explicit AdapterResolver(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}

  // `configure_route`, then `register_route`.
  asio::awaitable<ModelResult<pb::model_v1::ResolveAdapterResponse>> resolve_adapter(std::string env_id,
                                                                                    EnvContract env,
                                                                                    std::uint32_t execution_horizon,
                                                                                    bool delivers_history);
  // Forgets the route (plan and spec-less horizon); succeeds for an unknown route too.
  asio::awaitable<ModelResult<void>> release_adapter(std::string env_id);
  // The same at once; throws when an engine lock is poisoned.
  void forget_route(std::string_view env_id);

  // The horizon checks, then the configure hook's adapter on the blocking pool (none: the
  // route is spec-less; a model without a hook has none). Registers nothing.
  asio::awaitable<ModelResult<std::optional<RouteAdapter>>> configure_route(std::string env_id, EnvContract env,
                                                                           std::uint32_t execution_horizon);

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
