// The access-token check every environment and model service call makes first: the
// "authorization" entry as received, compared in time that depends on the length alone.
// The token itself never reaches a log line. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "grpc/pending/access_token.hpp"
#include "grpc/transport/transport.hpp"

namespace tovrel::grpc_layer {

// True when `configured` is empty, or when both have the same length and the same bytes.
bool token_matches(std::string_view configured, std::string_view presented);

// The "authorization" value exactly as received (nothing trimmed, no scheme stripped); the
// empty text when the entry is absent or holds a byte that is neither visible ASCII nor a tab.
std::string_view presented_token(const CallMetadata& metadata);

// UNAUTHENTICATED "invalid env token" when the call's token does not match.
std::optional<::grpc::Status> check_env_token(const AccessToken& token, const CallMetadata& metadata);

}  // namespace tovrel::grpc_layer
