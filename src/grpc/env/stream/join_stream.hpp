// The one Join stream of a client connection: opened on first use (one opener at a time,
// without waiting for the server's headers) as a `ClientSession` of the stream core, whose
// driving thread decodes each reply and hands it to the request waiting under its id. A round
// trip sends its request on the calling thread and waits only for its own reply; a blocked
// caller drives the client queue itself, so its reply is decoded and delivered on its own
// thread. Every way the stream can fail (an error status, a clean end, a reply that does not
// decode) reaches every waiting request; a stream that has ended is never reopened on the same
// connection, unless the server refused it before any reply. A refusal reaches the round trip
// of the operation that opened or found the stream, however late that round trip comes.
// Front door of grpc/env/stream: it brings the connection record the stream is opened on
// (env_connection.hpp), which `EnvClient` shares.
#pragma once

#include <grpcpp/channel.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "grpc/env/stream/env_connection.hpp"
#include "grpc/errors/grpc_error.hpp"
#include "grpc/pending/access_token.hpp"
#include "grpc/wire/messages/env_v1.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::string_view env_join_method = "/tovrel.env.v1.EnvService/Join";
inline constexpr std::string_view env_client_log_target = "tovrel_grpc::env::client";
inline constexpr std::string_view env_stream_log_target = "tovrel_grpc::env::stream";

// "reset", "step", "render", "close", "configure", or "empty" when no arm is set.
std::string_view join_request_kind_name(const pb::env_v1::JoinRequest& request);

// What a Join stream is opened on: the client's channel and token.
struct JoinStreamDial {
  std::shared_ptr<::grpc::Channel> channel;
  AccessToken token;
};

// Makes sure `connection` has a Join stream, and returns it: the caller's round trip goes on
// that stream even when a refusal has taken it out of the slot meanwhile. The fast path (a
// handle already in the slot, alive or not) touches only the slot mutex. A failed open leaves
// the slot empty.
asio::awaitable<std::expected<JoinStreamHandle, GrpcError>> open_env_join_stream(
    std::shared_ptr<EnvConnection> connection, JoinStreamDial dial);

// Where a round trip's log lines nest: the operation's span (may be empty) and the client's
// address text.
struct RoundTripContext {
  std::string_view operation_span;
  std::string_view address;
};

// Sends `request` (its id already set) on `stream` and waits, without a time limit, for the
// reply with the same id, whatever its arm. Registers before sending, so a reply never arrives
// early. On a stream the server refused, the refusal is the result.
asio::awaitable<std::expected<pb::env_v1::JoinResponse, GrpcError>> join_roundtrip(
    JoinStreamHandle stream, pb::env_v1::JoinRequest request, RoundTripContext context);
// The same on the stream in the connection's slot; "handshake not completed" when it is empty.
asio::awaitable<std::expected<pb::env_v1::JoinResponse, GrpcError>> join_roundtrip(
    std::shared_ptr<EnvConnection> connection, pb::env_v1::JoinRequest request, RoundTripContext context);

}  // namespace tovrel::grpc_layer
