/*
 * Wraps a profile's refreshed session in a PlatformClient whose get, get_json and post_json send
 * bearer-authenticated requests to the profile's platform, with renew fetching a new token on
 * demand. fetch_platform_body does the same for one absolute URL, and path_segment encodes ids for
 * use in request paths. wait_for_evaluation polls an evaluation through the client, renewing once
 * after a 401, until it reaches a final status, and print_warnings echoes a reply's warnings
 * array.
 */
#include "cli/platform_client.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "cli/platform_url.hpp"
#include "cli/session.hpp"

namespace tovrel::cli {

Chained<PlatformClient> open_platform_session(ProfileStore& store, const std::optional<std::string>& explicit_profile) {
  const ResolvedProfile profile = effective_profile_name(store, explicit_profile);
  auto client = build_http_client();
  if (!client) return std::unexpected(client.error());
  auto session = refresh_session(**client, store, profile, std::nullopt);
  if (!session) return std::unexpected(session.error());
  PlatformClient out{profile.platform_url.value_or(""), std::move(session->credentials.access_token), *client, {}};
  // renew captures store by reference and the profile and client by value, so the store must
  // outlive the returned client for as long as renew can be called.
  out.renew = [&store, profile, client = *client]() -> Chained<std::string> {
    auto renewed = refresh_session(*client, store, profile, std::nullopt);
    if (!renewed) return std::unexpected(renewed.error());
    return std::move(renewed->credentials.access_token);
  };
  return out;
}

Chained<HttpReply> PlatformClient::get(const std::string& path, const QueryPairs& query) const {
  // Each request first checks the platform with require_credential_platform and builds the bearer
  // header; either failure returns before anything is sent.
  if (auto ok = require_credential_platform(platform); !ok) return std::unexpected(ok.error());
  auto authorization = bearer_header(access_token);
  if (!authorization) return std::unexpected(authorization.error());
  // path is appended as given, so callers encode variable segments with path_segment; query pairs
  // are form-encoded after a "?".
  std::string url = platform + path;
  if (!query.empty()) {
    url += '?';
    url += form_encode(query);
  }
  return describe_unreachable(client->send({"GET", url, {*authorization}, std::nullopt}), "GET " + path, platform);
}

Chained<json::JsonValue> PlatformClient::get_json(const std::string& path, const QueryPairs& query) const {
  auto reply = get(path, query);
  if (!reply) return std::unexpected(reply.error());
  return read_api_response(*reply, "GET " + path);
}

Chained<json::JsonValue> PlatformClient::post_json(const std::string& path, const json::JsonValue& body) const {
  if (auto ok = require_credential_platform(platform); !ok) return std::unexpected(ok.error());
  auto authorization = bearer_header(access_token);
  if (!authorization) return std::unexpected(authorization.error());
  const std::string url = platform + path;
  auto reply = describe_unreachable(
      client->send({"POST",
                    url,
                    {*authorization, {"Content-Type", "application/json"}},
                    json::write_compact(body)}),
      "POST " + path, platform);
  if (!reply) return std::unexpected(reply.error());
  return read_api_response(*reply, "POST " + path);
}

Chained<std::string> fetch_platform_body(HttpClient& client, const std::string& url, const std::string& step,
                                         const std::string& access_token) {
  if (auto ok = require_credential_platform(url); !ok) return std::unexpected(ok.error());
  auto authorization = bearer_header(access_token);
  if (!authorization) return std::unexpected(authorization.error());
  auto reply = describe_unreachable(client.send({"GET", url, {*authorization}, std::nullopt}), step, url);
  if (!reply) return std::unexpected(reply.error());
  // A non-2xx status becomes http_status_failure for this step; on success only the body is
  // returned.
  if (!reply->is_success()) return std::unexpected(http_status_failure(*reply, step));
  return std::move(reply->body);
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only RFC 3986 unreserved bytes pass through; every other byte, including each byte of a
    // UTF-8 character, becomes %XX in upper-case hex, so a space gives %20 and é gives %C3%A9.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // "." and ".." are segments with a meaning of their own.
  if (out == "." || out == "..") {
    // Dots are unreserved and pass the loop unchanged, so a whole segment of "." or ".." is
    // rewritten to %2E or %2E%2E and cannot be read as a path step.
    return out.size() == 1 ? "%2E" : "%2E%2E";
  }
  return out;
}

asio::awaitable<Chained<int>> wait_for_evaluation(PlatformClient& client, const std::string& id, ByteWriter& out,
                                                  Style style, std::chrono::milliseconds poll_interval) {
  const std::string path = "/v1/evaluations/" + path_segment(id);
  std::string last_line;
  bool renewed = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto sent = client.get(path);
    if (!sent) co_return std::unexpected(sent.error());
    // A 401 triggers one renewal and an immediate retry without waiting; renewed stays set until a
    // reply is read, so a second 401 in a row goes to read_api_response instead of renewing again.
    if (sent->status == 401 && client.renew && !renewed) {
      auto token = client.renew();
      if (!token) co_return std::unexpected(token.error());
      client.access_token = std::move(*token);
      renewed = true;
      continue;
    }
    auto reply = read_api_response(*sent, "GET " + path);
    if (!reply) co_return std::unexpected(reply.error());
    renewed = false;
    const auto* status_text_value = (*reply)["status"].as_string();
    // A missing or non-string status shows as "?" and polling goes on, since only completed,
    // failed and cancelled end the loop.
    const std::string status = status_text_value != nullptr ? *status_text_value : "?";
    const auto& progress = (*reply)["progress"];
    const std::string line = printable(status) + "  " + json::write_compact(progress["completedEpisodes"]) + "/" +
                             json::write_compact(progress["totalEpisodes"]) + " episodes";
    // A line is printed and flushed only when it differs from the last one, so polls with no
    // change print nothing.
    if (line != last_line) {
      if (auto written = out.write(paint_dim(style, line) + "\n"); !written) co_return std::unexpected(written.error());
      if (auto flushed = out.flush(); !flushed) co_return std::unexpected(flushed.error());
      last_line = line;
    }
    // completed exits 0, and failed or cancelled exit 1.
    if (status == "completed") co_return 0;
    if (status == "failed" || status == "cancelled") co_return 1;
    timer.expires_after(poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Chained<void> print_warnings(ByteWriter& out, Style style, const json::JsonValue& reply) {
  const auto* warnings = reply["warnings"].as_array();
  // A missing or non-array warnings field prints nothing; non-string entries are skipped, and the
  // first failed write is returned.
  if (warnings == nullptr) return {};
  for (const auto& warning : *warnings) {
    const auto* text = warning.as_string();
    if (text == nullptr) continue;
    if (auto written = out.write("  " + paint_yellow(style, "warning:") + " " + printable(*text) + "\n"); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace tovrel::cli
