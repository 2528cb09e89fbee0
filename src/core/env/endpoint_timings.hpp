// `EndpointTimings`: the stage times of one endpoint reset, step or render, in whole
// nanoseconds (0 = not measured), and how a lane endpoint folds its lanes' records into
// one. Header-only plain values; sums saturate instead of wrapping. Any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace tovrel::core {

struct EndpointTimings {
  std::uint64_t decode_ns = 0;  // request to environment arguments; a sum over lanes
  std::uint64_t queue_ns = 0;   // wait before the environment began; the longest lane wait
  std::uint64_t user_ns = 0;    // inside the environment's own call; a sum over lanes
  std::uint64_t encode_ns = 0;  // result to reply; a sum over lanes
  // Over several lanes: the largest lane user_ns minus the smallest; absent when the
  // largest is 0.
  std::optional<std::uint64_t> lane_skew_ns;

  friend bool operator==(const EndpointTimings&, const EndpointTimings&) = default;
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The record of one request over several lanes: decode, user and encode summed, queue the
// longest, lane skew the spread of the user times. One lane's record comes back unchanged;
// no lanes give an empty record.
inline EndpointTimings fold_lane_timings(std::span<const EndpointTimings> lanes) noexcept {
  if (lanes.size() == 1) return lanes.front();
  EndpointTimings folded;
  if (lanes.empty()) return folded;
  std::uint64_t largest_user = 0;
  std::uint64_t smallest_user = std::numeric_limits<std::uint64_t>::max();
  for (const EndpointTimings& lane : lanes) {
    folded.decode_ns = saturating_add(folded.decode_ns, lane.decode_ns);
    folded.user_ns = saturating_add(folded.user_ns, lane.user_ns);
    folded.encode_ns = saturating_add(folded.encode_ns, lane.encode_ns);
    folded.queue_ns = std::max(folded.queue_ns, lane.queue_ns);
    largest_user = std::max(largest_user, lane.user_ns);
    smallest_user = std::min(smallest_user, lane.user_ns);
  }
  if (largest_user != 0) folded.lane_skew_ns = largest_user - smallest_user;
  return folded;
}

}  // namespace tovrel::core
