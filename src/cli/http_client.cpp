/*
 * Wraps one libcurl easy handle per client, plus helpers that turn replies into text and errors.
 * build_http_client runs the process-wide libcurl init once and puts a new handle inside a shared
 * HttpClient. send resets that handle, applies every option afresh, performs the request into a
 * local reply and reads the status. The other functions shape requests (the bearer header and the
 * form body) or judge replies: status_text and api_error_detail feed http_status_failure, which
 * read_api_response uses for non-2xx replies, while describe_unreachable adds context only to
 * transport failures.
 */
#include "cli/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "cli/documents.hpp"
#include "cli/output.hpp"

namespace tovrel::cli {
namespace {

constexpr const char* kLogTarget = "tovrel::cli::http";

// libcurl write callback: appends size*count bytes to the string given as WRITEDATA and reports
// them all taken. Returning any other count would make libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

std::string without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// Frees the header list on both the failure and the success return of send.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

Chained<std::shared_ptr<HttpClient>> build_http_client() {
  // The init result is cached, so after a failed global init every later call reports the same
  // error without retrying.
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) {
    return std::unexpected(ErrorChain(curl_easy_strerror(global_result)).context("building HTTP client"));
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return std::unexpected(ErrorChain("cannot create a libcurl handle").context("building HTTP client"));
  // Uses new rather than make_shared because the constructor is private and only this friend may
  // call it.
  return std::shared_ptr<HttpClient>(new HttpClient(handle));
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Chained<HttpReply> HttpClient::send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  // Clears options left by the previous request, such as a POST body or custom method, so every
  // option below must be set again on each call.
  curl_easy_reset(curl);
  HttpReply reply;
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies.
  headers.list = curl_slist_append(headers.list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty SSL_CERT_FILE or SSL_CERT_DIR is ignored, leaving libcurl's own CA location in place.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* directory = std::getenv("SSL_CERT_DIR"); directory != nullptr && *directory != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, directory);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  // reply is local and is returned only after curl_easy_perform finishes, so this pointer is never
  // used past this call.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Any method but GET is sent as a custom verb; when a body is set below, POSTFIELDS supplies
    // it.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // POSTFIELDS does not copy the bytes, so request.body must live until perform returns, which
    // it does because request is borrowed for the whole call. The explicit size lets the body hold
    // zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  // libcurl fills this buffer with a more specific message than curl_easy_strerror; it stays on
  // the stack for the whole perform.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  log::emit(kLogTarget, log::Level::debug, "sending request",
            {log::field("method", request.method), log::field("url", without_query(request.url))});
  const CURLcode result = curl_easy_perform(curl);
  // Only transport failures are errors here; any HTTP status, 404 or 500 included, comes back as a
  // reply.
  if (result != CURLE_OK) {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
    log::emit(kLogTarget, log::Level::debug, "request failed",
              {log::field("url", without_query(request.url)), log::field("error", text)});
    return std::unexpected(ErrorChain(std::move(text)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  log::emit(kLogTarget, log::Level::debug, "received reply",
            {log::field("url", without_query(request.url)), log::field("status", reply.status)});
  return reply;
}

// Only bytes 0x21 to 0x7E are accepted, so space, CR and LF are refused; an empty token passes and
// yields "Bearer ".
Chained<std::pair<std::string, std::string>> bearer_header(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) return std::unexpected(ErrorChain("invalid token"));
  }
  return std::pair<std::string, std::string>{"Authorization", "Bearer " + std::string(token)};
}

// Letters, digits and * - . _ pass as they are; space becomes +; every other byte, each byte of a
// multi-byte character included, becomes %XX in uppercase hex. {{"a b","c:d"}} gives a+b=c%3Ad,
// and an empty list gives an empty string.
std::string form_encode(const QueryPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"}};
  // A linear search of the table; a code not listed, such as 299, gets the unknown suffix.
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string api_error_detail(std::string_view body) {
  std::string detail(body);
  // A body that is not the error document, or one whose message is empty, falls back to the raw
  // body before the 300 code point cut.
  if (auto parsed = parse_error_body(body); parsed && !parsed->message.empty()) detail = parsed->message;
  return first_code_points(detail, 300);
}

ErrorChain http_status_failure(const HttpReply& reply, std::string_view what) {
  return ErrorChain(std::string(what) + " failed with HTTP " + status_text(reply.status) + ": " +
                    api_error_detail(reply.body));
}

Chained<json::JsonValue> read_api_response(const HttpReply& reply, std::string_view what) {
  // The status is checked first, so a non-2xx body is never parsed as a result.
  if (!reply.is_success()) return std::unexpected(http_status_failure(reply, what));
  auto value = json::parse_json_value(reply.body);
  if (!value) {
    return std::unexpected(ErrorChain(value.error().to_string()).context("parsing " + std::string(what) + " response"));
  }
  return std::move(*value);
}

Chained<HttpReply> describe_unreachable(Chained<HttpReply> result, std::string_view what, std::string_view url) {
  if (result) return result;
  // Only the error case is wrapped; the transport message stays beneath the added context.
  return std::unexpected(std::move(result.error()).context(std::string(what) + ": could not reach " + std::string(url)));
}

}  // namespace tovrel::cli
