// Bounds one closing step of a server (closing the environment, joining a thread) by an
// optional limit. With a limit the step runs as its own task and is abandoned, not
// cancelled, when the limit passes: the caller gets `timed_out` at once and turns it into
// its own error text. Without a limit it is simply awaited.
#pragma once

#include "runtime/async/with_timeout.hpp"

namespace tovrel::grpc_layer {

template <typename T>
asio::awaitable<std::expected<T, async::WaitError>> with_optional_timeout(asio::awaitable<T> step,
                                                                          std::optional<async::Duration> limit) {
  return async::with_timeout(std::move(step), limit);
}

}  // namespace tovrel::grpc_layer
