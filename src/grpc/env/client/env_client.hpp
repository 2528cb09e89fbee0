// `EnvClient`: the client of one EnvService endpoint. `connect` parses the session endpoint
// text and connects one channel of its own (TCP or Unix socket, no proxy, keep-alive pings,
// 10 s to connect); `handshake` checks the server's contract and selects the workflow
// edition; step, reset, render and close_envs each send one request over the connection's
// single Join stream and return the reply's payload with that reply's own timings: every Join
// reply is matched to its arm (or its error arm mapped) in one place here. `shutdown` is the
// unary Shutdown call.
// Operations of one client may run concurrently from any executor; they complete on the
// caller's executor. A moved-from client must not be used; copies share one connection.
// Front door of grpc/env/client, with the handshake outcome and reply timings it returns.
#pragma once

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/client/client.hpp"
#include "grpc/env/client/handshake_outcome.hpp"
#include "grpc/env/client/request_timings.hpp"
#include "grpc/env/stream/join_stream.hpp"
#include "grpc/errors/grpc_error.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/wire/messages/env_v1.hpp"
#include "runtime/async/deadline.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::string_view env_client_component = "tovrel-env";
inline constexpr std::string_view env_handshake_method = "/tovrel.env.v1.EnvService/Handshake";
inline constexpr std::string_view env_shutdown_method = "/tovrel.env.v1.EnvService/Shutdown";
inline constexpr std::string_view client_close_reason = "client close";

class EnvClient {
 public:
  // A client that was never connected: it reads as `Closed`, so every operation fails
  // with `NotConnected` and sends nothing. Assign a connected client to use it.
  EnvClient();

  // Parses `endpoint` and connects now; the token is checked and sent with every call (an
  // empty token sends none). Fails with `InvalidAddress` or `ConnectFailed`; retries nothing.
  // `bounded_connect` replaces the 10 s connect time-out and also bounds every connection
  // attempt of the channel (see make_channel). `attempts` hears of the failed attempts.
  static asio::awaitable<std::expected<EnvClient, GrpcError>> connect(
      std::string endpoint, AccessToken token = {},
      std::optional<std::chrono::milliseconds> bounded_connect = std::nullopt,
      std::shared_ptr<ConnectAttempts> attempts = nullptr);
  // Connects without a token and handshakes; a client that fails the handshake is released.
  // A deadline bounds the connect and the Handshake together, so the attempt ends by itself
  // once it passes (a server that accepts but never answers included).
  static asio::awaitable<std::expected<std::pair<EnvClient, HandshakeOutcome>, GrpcError>> connect_and_handshake(
      std::string endpoint, std::optional<async::Deadline> deadline = std::nullopt);

  // Only on a `Connected` client (else `NotConnected`, nothing sent); moves it to `Handshaken`.
  asio::awaitable<std::expected<HandshakeOutcome, GrpcError>> handshake() const;

  asio::awaitable<std::expected<TimedReply<pb::env_v1::StepResponse>, GrpcError>> step(
      pb::env_v1::StepRequest request) const;
  asio::awaitable<std::expected<TimedReply<pb::env_v1::ResetResponse>, GrpcError>> reset(
      pb::env_v1::ResetRequest request) const;
  asio::awaitable<std::expected<TimedReply<pb::env_v1::RenderResponse>, GrpcError>> render(
      pb::env_v1::RenderRequest request) const;
  // Ends the session: the server completes the open episodes and returns them (truncated).
  // After any reply, or at once when no stream was ever opened, the client is `Closed`. After a
  // reply it returns once the server has ended the Join call (at most 10 s later), so the
  // environment is free for the next client.
  asio::awaitable<std::expected<TimedReply<std::vector<pb::env_v1::EpisodeMetadata>>, GrpcError>> close_envs() const;
  // Asks the server to stop serving, with this client's token; the answer as the server sent
  // it. Sends whatever the connection state; a failed call maps its status.
  asio::awaitable<std::expected<pb::env_v1::ShutdownResponse, GrpcError>> shutdown(std::string reason) const;

  ConnectionState state() const { return shared_->connection->state(); }
  // Succeeds only when `Handshaken`; never touches the network.
  std::expected<void, GrpcError> ensure_ready() const;
  std::string next_request_id() const { return shared_->connection->next_request_id(); }
  // `EnvConnection::close` of this client's connection.
  void close_stream() const;

  // The timings of the reply handled last, leaving the empty record: a convenience for
  // callers that cannot take them from the operation's result.
  RequestTimings take_last_timings() const;

  const std::string& address() const { return shared_->address; }
  const std::shared_ptr<EnvConnection>& connection() const { return shared_->connection; }
  const std::shared_ptr<::grpc::Channel>& channel() const { return shared_->channel; }

  // Sends one prepared request and returns its reply whatever the arm (see join_stream.hpp).
  asio::awaitable<std::expected<pb::env_v1::JoinResponse, GrpcError>> join_roundtrip(
      pb::env_v1::JoinRequest request) const;

 private:
  struct Shared {
    std::shared_ptr<::grpc::Channel> channel;
    std::string address;
    AccessToken token;
    std::shared_ptr<EnvConnection> connection;
    mutable std::mutex timings_mutex;
    RequestTimings last_timings;
  };

  explicit EnvClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // One unary call of the service with this client's token: the decoded answer, or the call's
  // status as a `GrpcError`.
  template <typename Response, typename Request>
  static asio::awaitable<std::expected<Response, GrpcError>> unary(
      std::shared_ptr<Shared> shared, std::string_view method, Request request,
      std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
  // Takes the next request id, runs the round trip on `stream` and records the reply's timings.
  static asio::awaitable<std::expected<TimedReply<pb::env_v1::JoinResponse>, GrpcError>> exchange(
      std::shared_ptr<Shared> shared, JoinStreamHandle stream, pb::env_v1::JoinRequest request,
      std::string_view span);
  // The reply's `Reply` arm; its error arm as the server's failure; any other arm as an
  // unexpected message naming `expected_name`.
  template <typename Reply>
  static std::expected<TimedReply<Reply>, GrpcError> expect_arm(TimedReply<pb::env_v1::JoinResponse> reply,
                                                                std::string_view expected_name);
  template <typename Reply>
  static asio::awaitable<std::expected<TimedReply<Reply>, GrpcError>> run_operation(
      std::shared_ptr<Shared> shared, pb::env_v1::JoinRequest request, std::string_view span,
      std::string_view expected_name);
  static asio::awaitable<std::expected<HandshakeOutcome, GrpcError>> run_handshake(
      std::shared_ptr<Shared> shared, std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
  static asio::awaitable<std::expected<TimedReply<std::vector<pb::env_v1::EpisodeMetadata>>, GrpcError>> run_close(
      std::shared_ptr<Shared> shared);
  static asio::awaitable<std::expected<pb::env_v1::ShutdownResponse, GrpcError>> run_shutdown(
      std::shared_ptr<Shared> shared, std::string reason);
  static RequestTimings record_timings(Shared& shared, const pb::env_v1::JoinResponse& reply);

  std::shared_ptr<Shared> shared_;
};

// The diagnostic form of a reply's arm: "None", or "Some(Step(StepResponse { ... }))".
std::string join_response_kind_debug(const pb::env_v1::JoinResponse& response);

}  // namespace tovrel::grpc_layer
