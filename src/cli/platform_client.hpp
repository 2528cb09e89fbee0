// Authenticated requests to the platform's HTTP API for one command: a session opened by a
// refresh (so each command rotates the stored tokens once), JSON GET with form-encoded query
// pairs, JSON POST, named requests decoded into typed records, the wait loop that follows an
// evaluation until it ends, and the printing of reply warnings. Used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error_chain.hpp"
#include "base/json.hpp"
#include "cli/http_client.hpp"
#include "cli/output.hpp"
#include "cli/profile_store.hpp"

namespace tovrel::cli {

struct PlatformClient {
  std::string platform;  // normalised base URL, no trailing "/"
  std::string access_token;
  std::shared_ptr<HttpClient> client;
  // Refreshes the session again and gives the new access token; set by open_platform_session
  // for the lifetime of the command's store. Used by the wait loop when its token expires.
  std::function<Chained<std::string>()> renew;

  // `path` begins with "/" and is appended to `platform` as it is.
  Chained<json::JsonValue> get_json(const std::string& path, const QueryPairs& query = {}) const;
  Chained<json::JsonValue> post_json(const std::string& path, const json::JsonValue& body) const;
  // The raw reply of a GET, for callers that act on the status themselves.
  Chained<HttpReply> get(const std::string& path, const QueryPairs& query = {}) const;
};

Chained<PlatformClient> open_platform_session(ProfileStore& store, const std::optional<std::string>& explicit_profile);

// GET `url` with the bearer token, decoded with `parser`: "{step}: could not reach {url}",
// "{step} failed with HTTP {status}: {detail}", "parsing {step} response".
template <typename Record, typename Parser>
Chained<Record> fetch_platform_document(HttpClient& client, const std::string& url, const std::string& step,
                                        const std::string& access_token, Parser parser);

// One path segment: everything but unreserved characters percent-encoded, so an id such as
// "a/../b?x" cannot re-target a request that carries the token.
std::string path_segment(std::string_view text);

// Polls GET /v1/evaluations/<id> every `poll_interval` until the status is final: 0 when
// "completed", 1 when "failed" or "cancelled". Prints each new progress line. A wait can
// outlive its access token: on a 401 it renews the session once and polls again.
asio::awaitable<Chained<int>> wait_for_evaluation(PlatformClient& client, const std::string& id, ByteWriter& out,
                                                  Style style,
                                                  std::chrono::milliseconds poll_interval = std::chrono::seconds(10));

// "  warning: <text>" for each string of the reply's "warnings" array.
Chained<void> print_warnings(ByteWriter& out, Style style, const json::JsonValue& reply);

// Implementation detail of fetch_platform_document: the reply body of a successful GET.
Chained<std::string> fetch_platform_body(HttpClient& client, const std::string& url, const std::string& step,
                                         const std::string& access_token);

template <typename Record, typename Parser>
Chained<Record> fetch_platform_document(HttpClient& client, const std::string& url, const std::string& step,
                                        const std::string& access_token, Parser parser) {
  auto body = fetch_platform_body(client, url, step, access_token);
  if (!body) return std::unexpected(body.error());
  auto record = parser(*body);
  if (!record) return std::unexpected(ErrorChain(record.error().to_string()).context("parsing " + step + " response"));
  return std::move(*record);
}

}  // namespace tovrel::cli
