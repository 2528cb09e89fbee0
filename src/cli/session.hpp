// Signing a profile's session in and keeping it fresh: the platform's sign-in configuration,
// the identity lookup, and the refresh-token grant that rotates the stored tokens before
// every command that acts on the platform. Credentials go only to https, or to http on a
// loopback host; the check runs before any request that carries or obtains them.
#pragma once

#include <optional>
#include <string>

#include "base/error_chain.hpp"
#include "cli/credential_store.hpp"
#include "cli/documents.hpp"
#include "cli/http_client.hpp"
#include "cli/profile_store.hpp"

namespace tovrel::cli {

struct Session {
  Credentials credentials;
  std::optional<Identity> identity;
};

// GET <platform>/v1/info, with both advertised endpoints checked to be https (or loopback http).
Chained<PlatformInfo> fetch_sign_in_config(HttpClient& client, const std::string& platform);
// GET <platform>/v1/me with the bearer token; names come from `fallback`.
Chained<Identity> fetch_identity(HttpClient& client, const std::string& platform, const std::string& access_token,
                                 const std::optional<Identity>& fallback);
// The refresh-token grant; stores the new tokens and records a changed identity.
Chained<Session> refresh_session(HttpClient& client, ProfileStore& store, const ResolvedProfile& profile,
                                 const std::optional<std::string>& organization_id);

std::string login_command_hint(const ResolvedProfile& profile);
Chained<Credentials> require_credentials(const std::optional<Credentials>& stored, const ResolvedProfile& profile);
std::string describe_token_denial(const TokenDenial& denial);
Session session_from_token_response(const TokenResponse& response);

}  // namespace tovrel::cli
