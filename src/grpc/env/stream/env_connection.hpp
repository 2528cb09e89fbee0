// The connection record every `EnvClient` shares with its Join stream handles and round
// trips: where the connection stands (connected, handshaken, closed), the request-id counter
// and the slot of its one Join stream. State is one atomic byte; the slot's mutex is held only
// to copy or swap the handle, never across a wait; `join_open_lock` serialises openers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "grpc/pending/env_pending_requests.hpp"
#include "grpc/pending/request_ids.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/wire/messages/env_v1.hpp"
#include "runtime/async/async_mutex.hpp"

namespace tovrel::grpc_layer {

enum class ConnectionState : std::uint8_t { Connected = 0, Handshaken = 1, Closed = 2 };

// "Connected", "Handshaken", "Closed".
std::string_view connection_state_name(ConnectionState state);

// One Join stream and its table of waiting replies. Copies share both; releasing the last
// copy ends the requests from this side.
using JoinStreamHandle = ClientSession<EnvJoinStream>;

class EnvConnection {
 public:
  explicit EnvConnection(ConnectionState state = ConnectionState::Connected,
                         std::optional<JoinStreamHandle> stream = std::nullopt)
      : stream_(std::move(stream)), state_(static_cast<std::uint8_t>(state)) {}
  EnvConnection(const EnvConnection&) = delete;
  EnvConnection& operator=(const EnvConnection&) = delete;

  // Stores `stream` (or empties the slot); the handle given up is released under the mutex.
  void replace_stream(std::optional<JoinStreamHandle> stream);
  // Empties the slot if it still holds the stream whose table is `pending`: a stream the
  // server refused before answering anything, so that the next operation opens a new one.
  void forget_refused_stream(const EnvPendingRequests& pending);
  // A new reference to the slot's handle, or none.
  std::optional<JoinStreamHandle> current_stream() const;

  // Empties the stream slot (the outbound queue closes once no round trip holds it) and marks
  // the connection `Closed` for good.
  void close();

  // Any stored byte other than 0, 1 or 2 reads as Closed.
  ConnectionState state() const;
  void set_state(ConnectionState state) { state_.store(static_cast<std::uint8_t>(state), std::memory_order_release); }

  // "grpc-req-<n>", n counting from 1; every call consumes a number.
  std::string next_request_id() { return request_ids_.next(); }
  std::uint64_t issued_request_ids() const { return request_ids_.issued(); }
  // For a request sent on a stream the server refused: the refused open takes no number.
  void give_back_request_id(std::string_view id) { request_ids_.give_back(id); }

  async::AsyncMutex& join_open_lock() { return join_open_lock_; }

 private:
  mutable std::mutex stream_mutex_;
  std::optional<JoinStreamHandle> stream_;
  async::AsyncMutex join_open_lock_;
  RequestIdCounter request_ids_;
  std::atomic<std::uint8_t> state_;
};

}  // namespace tovrel::grpc_layer
