// The per-stage timings of one Join reply as the client keeps them, in nanoseconds. Built
// from the reply's optional fields: total and lane skew stay absent when the reply has none,
// the stage times read 0; the model-only figures are always empty here. A plain value.
#pragma once

#include <cstdint>
#include <optional>

#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

struct RequestTimings {
  std::optional<std::uint64_t> endpoint_total_ns;
  std::optional<std::uint64_t> lane_skew_ns;
  std::uint64_t decode_ns = 0;
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::optional<std::uint64_t> adapter_ns;  // model replies only
  std::uint32_t in_flight = 0;              // model replies only
  std::uint32_t held_episodes = 0;          // model replies only
  std::uint64_t held_state_bytes = 0;       // model replies only

  static RequestTimings from_reply(const pb::env_v1::JoinResponse& reply) {
    RequestTimings timings;
    timings.endpoint_total_ns = reply.endpoint_total_ns;
    timings.lane_skew_ns = reply.lane_skew_ns;
    timings.decode_ns = reply.decode_ns.value_or(0);
    timings.user_ns = reply.user_ns.value_or(0);
    timings.encode_ns = reply.encode_ns.value_or(0);
    timings.queue_ns = reply.queue_ns.value_or(0);
    return timings;
  }

  friend bool operator==(const RequestTimings&, const RequestTimings&) = default;
};

// A reply payload together with the timings of the reply that carried it.
template <typename Reply>
struct TimedReply {
  Reply reply;
  RequestTimings timings;
};

}  // namespace tovrel::grpc_layer
