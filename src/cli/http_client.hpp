// The one HTTP client of a command run (libcurl): connect time-out 10 s, whole request 30 s,
// certificates checked against the system store (SSL_CERT_FILE / SSL_CERT_DIR honoured), no
// redirects followed, http and https only. Requests block the calling task; nothing about
// them is logged but the method, the URL without its query and the status: never a header
// or a body, which may carry tokens. One client is used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error_chain.hpp"
#include "base/json.hpp"

namespace tovrel::cli {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpReply {
  long status = 0;
  std::string body;
  bool is_success() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A failure to reply at all (no connection, TLS, time-out, bad URL) is the error.
  Chained<HttpReply> send(const HttpRequest& request);

 private:
  friend Chained<std::shared_ptr<HttpClient>> build_http_client();
  explicit HttpClient(void* handle) : handle_(handle) {}
  void* handle_;
};

Chained<std::shared_ptr<HttpClient>> build_http_client();

// The Authorization header of a bearer request. A token with a byte outside printable ASCII,
// which could end the header and start another, is refused as "invalid token" before any call.
Chained<std::pair<std::string, std::string>> bearer_header(std::string_view token);

// application/x-www-form-urlencoded as the WHATWG URL standard writes it: "a+b", "c%3Ad".
std::string form_encode(const QueryPairs& pairs);
// "404 Not Found"; "<unknown status code>" for a code without a standard reason phrase.
std::string status_text(long status);

// The message of the platform's error body when it has one, else the body; 300 code points at most.
std::string api_error_detail(std::string_view body);
// "{what} failed with HTTP {status}: {detail}" for a reply outside 2xx.
ErrorChain http_status_failure(const HttpReply& reply, std::string_view what);
// 2xx: the body as one JSON value ("parsing {what} response" otherwise); other statuses fail
// with "{what} failed with HTTP {status}: {detail}".
Chained<json::JsonValue> read_api_response(const HttpReply& reply, std::string_view what);
// A reply passes; no reply becomes "{what}: could not reach {url}" around the transport error.
Chained<HttpReply> describe_unreachable(Chained<HttpReply> result, std::string_view what, std::string_view url);

}  // namespace tovrel::cli
