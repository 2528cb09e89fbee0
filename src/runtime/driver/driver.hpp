// Front door of the runtime driver: `run_route` runs one route, one environment endpoint
// driven in lane groups against one model for one session, until the requested episodes are
// complete, the route is cancelled or an error ends it; then it releases the model route and
// (when asked) closes the environment under time-outs, and returns the episode summaries and
// the route's telemetry. The route is one coroutine on the caller's executor; environment
// operations run as its tasks; the cancellation token may be raised from any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "runtime/async/notification.hpp"
#include "runtime/driver/driver_sides.hpp"
#include "runtime/driver/route_state.hpp"
#include "runtime/driver/runner.hpp"
#include "runtime/driver/runtime_error.hpp"
#include "runtime/driver/runtime_hooks.hpp"
#include "runtime/driver/seeds.hpp"
#include "runtime/driver/session_spec.hpp"
#include "runtime/driver/telemetry.hpp"

namespace tovrel::runtime {

// Raised once, from any thread; copies share one flag.
using CancelToken = async::Notification;

inline constexpr std::string_view completed_reason = "completed requested episodes";

struct RouteOutcome {
  std::string session_id;
  std::string env_id;
  std::vector<EpisodeSummary> episode_summaries;  // kept only when max_episodes is set
  TelemetrySummary telemetry;                     // the whole route's, final
  std::int64_t steps_recorded = 0;
  std::int64_t completions_seen = 0;
};

// `cancel_reason` ends the text of the cancelled error ("interrupted by the host (signal)").
asio::awaitable<std::expected<RouteOutcome, RuntimeError>> run_route(Runner runner, CancelToken cancel,
                                                                     std::string cancel_reason);

}  // namespace tovrel::runtime
