/*
 * Checks, compares and attaches the access token; attaching refuses a token with any byte outside
 * printable ASCII and otherwise adds it unchanged as call metadata.
 */
#include "grpc/pending/access_token.hpp"

#include "grpc/errors/transport_error.hpp"

namespace tovrel::grpc_layer {

bool AccessToken::is_sendable() const {
  for (unsigned char byte : text_) {
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

bool AccessToken::matches(std::string_view presented) const {
  // Differing lengths return at once. Equal lengths always scan every byte and OR in the XOR of
  // each pair, so any differing byte leaves the result non-zero.
  if (presented.size() != text_.size()) return false;
  // Volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < text_.size(); ++i) {
    difference = difference | (static_cast<unsigned char>(text_[i]) ^ static_cast<unsigned char>(presented[i]));
  }
  return difference == 0;
}

GrpcError invalid_token_error() { return GrpcError(TransportError::invalid_address("invalid token")); }

std::expected<void, GrpcError> attach_token(const AccessToken& token, CallMetadata& metadata) {
  // An empty token is success with nothing added, so the call goes out without authorization.
  if (token.empty()) return {};
  if (!token.is_sendable()) return std::unexpected(invalid_token_error());
  metadata.add(std::string(authorization_key), std::string(token.reveal()));
  return {};
}

}  // namespace tovrel::grpc_layer
