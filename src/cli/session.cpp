/*
 * Builds and renews a profile's platform session over HTTP. fetch_sign_in_config supplies the
 * client id and token endpoint. refresh_session posts a refresh-token grant to that endpoint while
 * holding a per-profile lock, and the reply becomes a Session through session_from_token_response.
 * Its tokens are written back to the profile's credentials, and a changed identity to the profile,
 * before the lock is released. fetch_identity reads /v1/me separately and merges it with names
 * already known. The remaining helpers build the error texts these steps share, most of them
 * ending in the login command that would repair the profile.
 */
#include "cli/session.hpp"

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "cli/output.hpp"
#include "cli/platform_url.hpp"

namespace tovrel::cli {
namespace {

constexpr const char* kLogTarget = "tovrel::cli::session";

}  // namespace

// The command that signs this profile in again. A default profile needs no flags; any other needs
// --profile, plus --platform when it has no platform URL. Profile ci with a URL gives `tovrel
// login --profile ci`, and without one `tovrel login --profile ci --platform <url>`. The name is
// inserted unquoted.
std::string login_command_hint(const ResolvedProfile& profile) {
  if (profile.is_default) return "tovrel login";
  if (profile.platform_url && !profile.platform_url->empty()) return "tovrel login --profile " + profile.name;
  return "tovrel login --profile " + profile.name + " --platform <url>";
}

// Turns an absent stored credential into the not-signed-in error, carrying the profile's login
// hint.
Chained<Credentials> require_credentials(const std::optional<Credentials>& stored, const ResolvedProfile& profile) {
  if (stored) return *stored;
  return std::unexpected(ErrorChain("profile " + quoted_name(profile.name) + " is not signed in; run `" +
                                    login_command_hint(profile) + "`"));
}

// The error code, followed by the description when it has any non-blank text, then limited by
// first_code_points to 300. Error invalid_grant with description expired gives "invalid_grant:
// expired"; a blank description leaves just "invalid_grant".
std::string describe_token_denial(const TokenDenial& denial) {
  std::string out = denial.error;
  if (!unicode::trim_white_space(denial.error_description).empty()) out += ": " + denial.error_description;
  return first_code_points(out, 300);
}

Session session_from_token_response(const TokenResponse& response) {
  Session out{{response.access_token, response.refresh_token}, std::nullopt};
  // An identity is built only when the reply names both the user and the organization id. Its
  // organization name starts empty because the token reply carries none.
  if (response.user && response.organization_id) {
    out.identity = Identity{response.user->id,         response.user->email, response.user->first_name,
                            response.user->last_name, *response.organization_id, ""};
  }
  return out;
}

Chained<PlatformInfo> fetch_sign_in_config(HttpClient& client, const std::string& platform) {
  const std::string what = "fetching sign-in configuration";
  const std::string url = platform + "/v1/info";
  auto reply = describe_unreachable(client.send({"GET", url, {}, std::nullopt}), what, url);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_success()) return std::unexpected(http_status_failure(*reply, what));
  auto info = parse_platform_info(reply->body);
  if (!info) return std::unexpected(ErrorChain(info.error().to_string()).context("parsing " + what + " response"));
  // Both advertised endpoints are checked before the configuration is returned, so no caller
  // receives an endpoint that failed require_secure_endpoint.
  if (auto ok = require_secure_endpoint(info->device_authorization_endpoint, "device authorization endpoint"); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = require_secure_endpoint(info->token_endpoint, "token endpoint"); !ok) return std::unexpected(ok.error());
  return std::move(*info);
}

Chained<Identity> fetch_identity(HttpClient& client, const std::string& platform, const std::string& access_token,
                                 const std::optional<Identity>& fallback) {
  const std::string what = "fetching identity";
  // The platform is checked before the bearer header is built, so the token is never attached to a
  // request for a platform that fails the check.
  if (auto ok = require_credential_platform(platform); !ok) return std::unexpected(ok.error());
  auto authorization = bearer_header(access_token);
  if (!authorization) return std::unexpected(authorization.error());
  const std::string url = platform + "/v1/me";
  auto reply = describe_unreachable(client.send({"GET", url, {*authorization}, std::nullopt}), what, url);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_success()) return std::unexpected(http_status_failure(*reply, what));
  auto me = parse_me_response(reply->body);
  if (!me) return std::unexpected(ErrorChain(me.error().to_string()).context("parsing " + what + " response"));
  Identity out;
  out.user_id = me->subject_id;
  // /v1/me supplies only the user id and organization; email and names are copied from fallback,
  // and stay empty without one.
  if (fallback) {
    out.email = fallback->email;
    out.first_name = fallback->first_name;
    out.last_name = fallback->last_name;
  }
  if (me->organization) {
    // The platform's own organization id is preferred, with the provider's id standing in when it
    // is absent. This way organization_id is set whenever an organization is returned at all.
    if (me->organization->id) {
      out.organization_id = *me->organization->id;
    } else {
      out.organization_id = me->organization->provider_id;
    }
    out.organization_name = me->organization->name;
  }
  return out;
}

Chained<Session> refresh_session(HttpClient& client, ProfileStore& store, const ResolvedProfile& profile,
                                 const std::optional<std::string>& organization_id) {
  if (!profile.platform_url) {
    return std::unexpected(ErrorChain("profile " + quoted_name(profile.name) + " has no configured platform"));
  }
  const std::string& platform = *profile.platform_url;
  if (auto ok = require_credential_platform(platform); !ok) return std::unexpected(ok.error());

  // Held until the successor tokens are stored: another process refreshing this profile
  // meanwhile would otherwise spend the same refresh token, and one of the two would lose.
  auto lock = ProfileLock::acquire(store, profile.name);
  if (!lock) return std::unexpected(lock.error());
  // Dropping the cached entry makes the credentials load again after the lock is held, instead of
  // reusing a copy taken before another process could have rotated them.
  store.credential_cache.erase(profile.name);
  auto stored = load_credentials(store, profile.name);
  if (!stored) return std::unexpected(stored.error());
  auto credentials = require_credentials(*stored, profile);
  if (!credentials) return std::unexpected(credentials.error());
  // A refresh token of only white space counts as missing and is refused before any request.
  if (unicode::trim_white_space(credentials->refresh_token).empty()) {
    return std::unexpected(ErrorChain("profile " + quoted_name(profile.name) + " has no refresh token; run `" +
                                      login_command_hint(profile) + "`"));
  }

  auto config = fetch_sign_in_config(client, platform);
  if (!config) return std::unexpected(config.error());

  QueryPairs form{{"client_id", config->client_id},
                  {"grant_type", "refresh_token"},
                  {"refresh_token", credentials->refresh_token}};
  // The organization is added to the grant only when a caller names one; both registry commands
  // pass none.
  if (organization_id) form.emplace_back("organization_id", *organization_id);
  log::emit(kLogTarget, log::Level::debug, "refreshing session", {log::field("profile", profile.name)});
  auto reply = client.send(
      {"POST", config->token_endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, form_encode(form)});
  if (!reply) return std::unexpected(std::move(reply.error()).context("refreshing session"));

  // A rejected grant whose body parses as a denial reports it and points to login. Any other
  // failure status reports the denial's parse error under the HTTP status.
  if (!reply->is_success()) {
    auto denial = parse_token_denial(reply->body);
    if (denial) {
      return std::unexpected(ErrorChain("session refresh was rejected: " + describe_token_denial(*denial) + "; run `" +
                                        login_command_hint(profile) + "`"));
    }
    return std::unexpected(ErrorChain(denial.error().to_string())
                               .context("session refresh returned HTTP " + status_text(reply->status) +
                                        " with an invalid response"));
  }
  auto response = parse_token_response(reply->body);
  if (!response) {
    return std::unexpected(ErrorChain(response.error().to_string()).context("parsing session refresh response"));
  }
  // A token that could not be sent as a header (or that would reach a terminal as escape
  // sequences when printed) is refused before it replaces the stored one.
  if (auto usable = bearer_header(response->access_token); !usable) {
    return std::unexpected(std::move(usable.error()).context("parsing session refresh response"));
  }
  Session session = session_from_token_response(*response);
  // The token reply carries no organization name. When the organization matches the one already
  // recorded, its known name is kept, so the comparison below does not see a change that is not
  // there.
  if (session.identity && session.identity->organization_name.empty() && profile.identity &&
      profile.identity->organization_id == session.identity->organization_id) {
    session.identity->organization_name = profile.identity->organization_name;
  }
  if (auto saved = store_credentials(store, profile.name, session.credentials); !saved) {
    return std::unexpected(std::move(saved.error()).context("saving refreshed credentials"));
  }
  // The profile is rewritten only when the identity is new or differs in any field. A routine
  // refresh therefore saves the credentials but leaves the configuration file as it was.
  if (session.identity && (!profile.identity || *profile.identity != *session.identity)) {
    if (auto updated = update_profile(store, profile.name, *session.identity); !updated) {
      return std::unexpected(updated.error());
    }
  }
  // A reply without user or organization hands the caller the identity already recorded on the
  // profile, which may itself be absent.
  if (!session.identity) session.identity = profile.identity;
  return session;
}

}  // namespace tovrel::cli
