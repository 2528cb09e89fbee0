// `EnvEndpoint`: what the environment server serves, one lane endpoint (a scalar environment
// per lane) or one vector endpoint (one vectorized environment). Shared by reference count
// and used only through const access: every operation may be called while others of the same
// endpoint are in flight, from any thread of the server's event loop. Calling an operation
// does no work: it returns a lazy coroutine that holds the request, which the server drives
// (also past the request's deadline) and never lets outlive the endpoint.
//
// Header-only so that the gRPC server library can serve it without linking the core library
// that implements the endpoints.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "core/env/endpoint_timings.hpp"
#include "grpc/errors/env_failure.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::core {

using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;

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

}  // namespace tovrel::core
