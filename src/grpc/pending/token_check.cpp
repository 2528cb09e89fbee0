/*
 * Checks a call's authorization entry against the configured access token: presented_token screens
 * the raw entry, token_matches compares it, and check_env_token turns a mismatch into an
 * UNAUTHENTICATED status.
 */
#include "grpc/pending/token_check.hpp"

namespace tovrel::grpc_layer {

bool token_matches(std::string_view configured, std::string_view presented) {
  // An empty configured token accepts every call, even one without an authorization entry.
  if (configured.empty()) return true;
  if (configured.size() != presented.size()) return false;
  // Volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char difference = 0;
  // Differences are OR-ed together over every byte, with no early exit.
  for (std::size_t i = 0; i < configured.size(); ++i) {
    difference = difference | (static_cast<unsigned char>(configured[i]) ^ static_cast<unsigned char>(presented[i]));
  }
  return difference == 0;
}

std::string_view presented_token(const CallMetadata& metadata) {
  const auto value = metadata.find(authorization_key);
  if (!value) return {};
  for (unsigned char byte : *value) {
    const bool visible = byte >= 0x20 && byte <= 0x7E;
    if (!visible && byte != '\t') return {};
  }
  return *value;
}

std::optional<::grpc::Status> check_env_token(const AccessToken& token, const CallMetadata& metadata) {
  if (token_matches(token.reveal(), presented_token(metadata))) return std::nullopt;
  return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid env token");
}

}  // namespace tovrel::grpc_layer
