// The typed documents of the command-line tool: the identity provider's sign-in replies, the
// platform's error body, identity, organisation and registry replies, and a stored session.
// Each parse_* decodes one whole text under the rules of base/typed_json.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cli/hosted_endpoints.hpp"

namespace tovrel::cli {

using json::JsonError;

// Built by parse_platform_info from auth.cli.clientId and the auth endpoints. Both endpoints get
// the built-in defaults when the reply omits them.
struct PlatformInfo {
  std::string client_id;
  std::string device_authorization_endpoint;
  std::string token_endpoint;
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  // Held in an optional because the spec accepts null for this key.
  std::optional<std::string> verification_uri_complete;
  // The zero default shows only on a value built by hand; parse_device_authorization always sets
  // it from the flagged u64 field.
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

struct AuthUser {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> organization_id;
  // Set only when the token reply carries a non-null user record.
  std::optional<AuthUser> user;
};

struct TokenDenial {
  std::string error;
  std::string error_description;
};

struct ErrorBody {
  std::string message;
};

struct Credentials {
  std::string access_token;
  std::string refresh_token;
  // Defaulted equality compares access_token, then refresh_token.
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct MeOrganization {
  // Optional because the reply's organization id may be null.
  std::optional<std::string> id;
  std::string name;
  std::string provider_id;
};

struct MeResponse {
  std::string subject_id;
  std::optional<MeOrganization> organization;
};

struct MeMembership {
  std::string name;
  std::string provider_id;
  std::string registry_namespace;
  bool active = false;
};

struct MeOrganizationsResponse {
  // Kept in the reply's array order; empty for an empty array.
  std::vector<MeMembership> organizations;
};

struct RegistryInfo {
  std::string host;
  std::vector<std::string> namespaces;
};

// Each parse_* returns the decoder's JsonError unchanged on failure and never a partly filled
// struct.
std::expected<PlatformInfo, JsonError> parse_platform_info(std::string_view text);
std::expected<DeviceAuthorization, JsonError> parse_device_authorization(std::string_view text);
std::expected<TokenResponse, JsonError> parse_token_response(std::string_view text);
std::expected<TokenDenial, JsonError> parse_token_denial(std::string_view text);
std::expected<ErrorBody, JsonError> parse_error_body(std::string_view text);
std::expected<Credentials, JsonError> parse_credentials(std::string_view text);
std::expected<MeResponse, JsonError> parse_me_response(std::string_view text);
std::expected<MeOrganizationsResponse, JsonError> parse_me_organizations(std::string_view text);
std::expected<RegistryInfo, JsonError> parse_registry_info(std::string_view text);
// The credential file: profile names to sessions.
std::expected<std::map<std::string, Credentials>, JsonError> parse_credentials_map(std::string_view text);

// The compact JSON form of a session: {"access_token":"…","refresh_token":"…"}.
std::string credentials_json(const Credentials& credentials);

}  // namespace tovrel::cli
