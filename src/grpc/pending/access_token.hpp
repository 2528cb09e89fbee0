// The access token a client sends with every call as the "authorization" metadata entry,
// and the check a server makes of it. The token text never appears in a log line or a debug
// form. A token holding a byte outside printable ASCII (0x20-0x7E) is refused as "invalid
// token" before any call: gRPC would abort the process on it. Plain values; any thread.
#pragma once

#include "grpc/errors/grpc_error.hpp"
#include "grpc/transport/transport.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::grpc_layer {

inline constexpr std::string_view authorization_key = "authorization";

class AccessToken {
 public:
  AccessToken() = default;  // no token: every call goes out without "authorization"
  explicit AccessToken(std::string text) : text_(std::move(text)) {}

  bool empty() const { return text_.empty(); }
  // Printable ASCII only (tabs, control bytes, DEL and non-ASCII bytes are refused).
  bool is_sendable() const;
  // The token itself, for the one place that sends or compares it.
  std::string_view reveal() const { return text_; }
  // Compares in time independent of where the texts differ (their lengths may show).
  bool matches(std::string_view presented) const;

  std::string to_debug_string() const { return empty() ? "AccessToken(none)" : "AccessToken(<redacted>)"; }

 private:
  std::string text_;
};

// A message ready to send with the metadata of its call.
template <typename Message>
struct OutgoingRequest {
  Message message;
  CallMetadata metadata;
};

// The "invalid token" failure: a transport error of kind InvalidAddress.
GrpcError invalid_token_error();

// Adds the "authorization" entry (the token exactly as given, no prefix) unless the token is
// empty; checked afresh on every call.
std::expected<void, GrpcError> attach_token(const AccessToken& token, CallMetadata& metadata);

template <typename Message>
std::expected<OutgoingRequest<Message>, GrpcError> attach_token(const AccessToken& token, Message message) {
  OutgoingRequest<Message> request{std::move(message), CallMetadata{}};
  auto attached = attach_token(token, request.metadata);
  if (!attached) return std::unexpected(std::move(attached.error()));
  return request;
}

}  // namespace tovrel::grpc_layer
