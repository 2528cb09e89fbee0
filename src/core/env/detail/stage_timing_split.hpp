// How an endpoint turns what it measured into an `EndpointTimings` record: its own time
// before the environment (D), the environment's wall time (W: one call, or a lane fan-out),
// its own time after (E), and the environment side's record (its decode and encode times,
// lane queue and skew). Header-only, pure; sums saturate. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/checked.hpp"
#include "grpc/env/server/env_endpoint.hpp"

namespace tovrel::core {

struct MeasuredStages {
  std::uint64_t before_ns = 0;       // D
  std::uint64_t environment_ns = 0;  // W
  std::uint64_t after_ns = 0;        // E
};

// When the environment side's own decode and encode fit in W, they are moved out of W into
// decode and encode; when they do not (lanes converting in parallel can sum past the wall
// time), W is all user time and only the endpoint's own times count as decode and encode.
// queue_ns and lane_skew_ns are the environment side's.
inline grpc_layer::EndpointTimings split_stage_timings(const MeasuredStages& stages, const grpc_layer::EndpointTimings& environment) noexcept {
  grpc_layer::EndpointTimings timings;
  const std::uint64_t conversions = saturating_add<std::uint64_t>(environment.decode_ns, environment.encode_ns);
  if (stages.environment_ns >= conversions) {
    timings.user_ns = stages.environment_ns - conversions;
    timings.decode_ns = saturating_add<std::uint64_t>(stages.before_ns, environment.decode_ns);
    timings.encode_ns = saturating_add<std::uint64_t>(stages.after_ns, environment.encode_ns);
  } else {
    timings.user_ns = stages.environment_ns;
    timings.decode_ns = stages.before_ns;
    timings.encode_ns = stages.after_ns;
  }
  timings.queue_ns = environment.queue_ns;
  timings.lane_skew_ns = environment.lane_skew_ns;
  return timings;
}

// A monotonic duration in whole nanoseconds; negative reads as 0.
template <typename Rep, typename Period>
std::uint64_t duration_ns(std::chrono::duration<Rep, Period> duration) noexcept {
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  return count <= 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace tovrel::core
