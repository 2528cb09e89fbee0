// `LaneCommand`: one request to a lane thread, with the one-shot channel its answer goes
// back on and the instant it was sent (the lane measures its queue time from it). A reply is
// the environment call's result with the lane's timings, or the call's `EnvServeError`.
// Plain values, moved across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "grpc/env/server/env_endpoint.hpp"
#include "core/env/lanes/scalar_env.hpp"
#include "runtime/async/channel.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/oneshot.hpp"

namespace tovrel::core {

template <typename T>
struct LaneAnswer {
  T value;
  grpc_layer::EndpointTimings timings;  // decode, user and encode of the call; queue measured by the lane
};

template <typename T>
using LaneReply = std::expected<LaneAnswer<T>, EnvServeError>;

using LaneFrame = std::optional<wire::ByteVector>;

template <typename T>
struct LaneCommandBase {
  using Result = T;
  async::OneshotSender<LaneReply<T>> reply;
  async::Clock::time_point enqueued_at;
};

struct LaneResetCommand : LaneCommandBase<LaneResetResult> {
  std::optional<std::int64_t> seed;
  std::optional<Metadata> options;
  std::int64_t timeout_ms = 0;
};

struct LaneStepCommand : LaneCommandBase<LaneStepResult> {
  LaneStepCommand(ValueTree action_value, std::int64_t timeout)
      : action(std::move(action_value)), timeout_ms(timeout) {}
  ValueTree action;
  std::int64_t timeout_ms = 0;
};

struct LaneRenderCommand : LaneCommandBase<LaneFrame> {
  std::optional<std::uint32_t> env_index;
  std::int64_t timeout_ms = 0;
};

struct LaneCloseCommand : LaneCommandBase<std::monostate> {};

using LaneCommand = std::variant<LaneResetCommand, LaneStepCommand, LaneRenderCommand, LaneCloseCommand>;

using LaneSender = async::ChannelSender<LaneCommand>;
using LaneReceiver = async::ChannelReceiver<LaneCommand>;

}  // namespace tovrel::core
