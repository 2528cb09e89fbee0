/*
 * Keeps one connection's Join stream handle behind a mutex and its state in an atomic byte; close
 * drops the handle before marking the connection Closed.
 */
#include "grpc/env/stream/env_connection.hpp"

#include <utility>

namespace tovrel::grpc_layer {

// Closed and any value outside the named enumerators fall through to "Closed".
std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Handshaken:
      return "Handshaken";
    case ConnectionState::Closed:
      break;
  }
  return "Closed";
}

void EnvConnection::replace_stream(std::optional<JoinStreamHandle> stream) {
  std::lock_guard lock(stream_mutex_);
  // The old handle dies here, inside the lock: its stream copy may end the requests.
  std::optional<JoinStreamHandle> released = std::exchange(stream_, std::move(stream));
  released.reset();
}

void EnvConnection::forget_refused_stream(const EnvPendingRequests& pending) {
  std::optional<JoinStreamHandle> released;
  // Declared after `released`, the lock unlocks first, so the refused handle dies outside it; a
  // handle from another session is kept.
  std::lock_guard lock(stream_mutex_);
  if (stream_ && stream_->same_session(pending)) released = std::exchange(stream_, std::nullopt);
}

void EnvConnection::close() {
  replace_stream(std::nullopt);
  set_state(ConnectionState::Closed);
}

std::optional<JoinStreamHandle> EnvConnection::current_stream() const {
  std::lock_guard lock(stream_mutex_);
  return stream_;
}

ConnectionState EnvConnection::state() const {
  const std::uint8_t stored = state_.load(std::memory_order_acquire);
  // A stored byte above 2 reads as Closed rather than being cast.
  if (stored > 2) return ConnectionState::Closed;
  return static_cast<ConnectionState>(stored);
}

}  // namespace tovrel::grpc_layer
