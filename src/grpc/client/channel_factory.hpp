// Client channels as both clients need them: one channel (and one connection of its own,
// never shared with another client) per client, proxies off, HTTP/2 keep-alive pings every
// 30 s also while idle with 10 s to answer, TCP keep-alive after 60 s idle, messages up to twice the service limit let
// through to our own exact checks. Targets: "http://host:port" (TCP) or a Unix socket path
// ("@name" for an abstract name). Any thread; connecting blocks up to its time-out.
#pragma once

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::chrono::seconds channel_connect_timeout{10};
inline constexpr std::chrono::seconds keepalive_ping_interval{30};
inline constexpr std::chrono::seconds keepalive_ping_timeout{10};

// What gRPC C++ is asked to dial.
struct ChannelTarget {
  std::string grpc_target;               // "dns:///host:port", "unix:/path", "unix-abstract:name"
  std::optional<std::string> authority;  // the :authority sent on every call, when not the target's
};

// "http://host:port" (an optional "/" after the port) to a TCP target. Refuses other
// schemes, a path, a missing or non-numeric port and an unbracketed IPv6 literal, with a
// text naming what is wrong.
std::expected<ChannelTarget, std::string> tcp_channel_target(std::string_view uri);

// A Unix-domain socket path, or "@name" for an abstract name. Calls carry the authority
// "[::]:50051", as peers of this system expect of Unix-socket connections.
ChannelTarget unix_channel_target(std::string_view socket_path);

// A new channel with the settings above; it does not connect yet. A failed attempt is followed
// by the next after a fifth of a second, growing as gRPC's backoff does. Each connection attempt
// (TCP and the HTTP/2 preface) gives up a quarter of a second after `attempt_limit` (else
// the connect time-out) instead of gRPC's 20 s, so an attempt to a silent peer ends soon
// after a connect waiting that long stops (gRPC may round a short limit up to its first
// retry pause, about a second).
std::shared_ptr<::grpc::Channel> make_channel(const ChannelTarget& target,
                                              const MessageLimits& limits = MessageLimits::service(),
                                              std::optional<std::chrono::milliseconds> attempt_limit = std::nullopt);

// What a connect's failed attempts saw, for a caller that stops waiting before the connect
// ends (its own time-out): the last failed attempt's error (gRPC's text), until an attempt
// succeeds. Shared between the connect and its caller; any thread.
class ConnectAttempts {
 public:
  void failed(std::string text);
  void connected();
  std::optional<std::string> last_failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_failure_;
};

// Connects now, within `timeout`. Fails at once when nothing listens at the target (refused,
// no socket file, a name that does not resolve); an attempt that fails against something that
// listens is tried again a few times for about a second (never past the time-out), then the
// connect fails with what the last attempt saw (gRPC's text). Blocks the calling thread; use
// `connect_channel` from a coroutine. Channels not made by `make_channel` fail at their first
// failed attempt.
std::expected<void, std::string> connect_channel_blocking(
    const std::shared_ptr<::grpc::Channel>& channel, std::chrono::milliseconds timeout = channel_connect_timeout);

// The same without blocking the caller's executor or any thread: the wait is a completion
// queue entry, so connects given up by their callers never delay later ones. `attempts`, when
// given, hears of every failed attempt as it happens (each costs a short local call then).
asio::awaitable<std::expected<void, std::string>> connect_channel(
    std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds timeout = channel_connect_timeout,
    std::shared_ptr<ConnectAttempts> attempts = nullptr);

}  // namespace tovrel::grpc_layer
