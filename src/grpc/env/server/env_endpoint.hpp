// `EnvEndpoint`: what the environment server serves. The server owns this interface; the
// lane endpoint (a scalar environment per lane) and the vector endpoint (one vectorized
// environment) in src/core/env implement it. Shared by reference count and used only through
// const access: every operation may be called while others of the same endpoint are in
// flight, from any thread of the server. Calling an operation does no work: it returns a lazy
// coroutine that holds the request, which the server drives (also past the request's
// deadline) and never lets outlive the endpoint. `EndpointTimings` are the stage times an
// operation reports with its reply: plain values, sums saturate instead of wrapping.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "base/checked.hpp"
#include "grpc/errors/env_failure.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

class ServerQueue;

// The stage times of one endpoint reset, step or render, in whole nanoseconds (0 = not measured).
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


// A successful reset, step or render: the endpoint's reply and its stage times.
template <typename Reply>
struct EndpointReply {
  Reply reply;
  EndpointTimings timings;
};

template <typename Reply>
using EndpointResult = std::expected<EndpointReply<Reply>, EnvFailure>;

class EnvEndpoint {
 public:
  virtual ~EnvEndpoint() = default;

  // Fixed for the endpoint's lifetime. The handshake sends `contract` with its num_envs
  // replaced by `num_envs()`; step checks read its autoreset mode.
  virtual const EnvContract& contract() const = 0;
  // Lanes are named 0 to num_envs() - 1.
  virtual std::uint32_t num_envs() const = 0;
  // True for a lane endpoint: it announces "subset_step", its lane-addressed resets and steps
  // run concurrently, and its steps may name lanes. False: a step naming lanes never arrives.
  virtual bool supports_subset() const = 0;
  // True when calling an operation never blocks the calling thread nor runs user code on it
  // (a lane endpoint only hands the request to its lanes' threads; an endpoint that answers
  // from memory at once): the server then calls it right on the thread that received
  // the request instead of first moving to its event loop. False: operations are called from
  // the event loop only.
  virtual bool calls_never_block() const { return false; }
  // Called when a server starts serving this endpoint, with the server's completion queue:
  // an endpoint with threads of its own that sit idle between requests (lanes) may let them
  // drive the queue meanwhile, so a request read there runs without a hand-off. Any thread.
  virtual void share_server_queue(const std::shared_ptr<ServerQueue>&) const {}

  // Each takes its whole request, timeout_ms included (the server applies the deadline).
  // Empty env_indices means every lane; a named lane list has passed the server's range,
  // duplicate and length checks. Per-lane reply vectors follow the lane list in its order
  // and are either empty or one entry per lane.
  virtual asio::awaitable<EndpointResult<pb::env_v1::ResetResponse>> reset(
      pb::env_v1::ResetRequest request) const = 0;
  // The endpoint fills observation, rewards, the two masks and infos; the server fills
  // completed_episodes and, for named lanes, env_indices.
  virtual asio::awaitable<EndpointResult<pb::env_v1::StepResponse>> step(pb::env_v1::StepRequest request) const = 0;
  // The request arrives unchanged; which lane a render may name is the endpoint's rule.
  virtual asio::awaitable<EndpointResult<pb::env_v1::RenderResponse>> render(
      pb::env_v1::RenderRequest request) const = 0;
  // Called once, by the server's owner after serving has ended; never by a Join session.
  virtual asio::awaitable<std::expected<void, EnvFailure>> close() const = 0;
};

}  // namespace tovrel::grpc_layer
