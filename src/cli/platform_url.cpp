#include "cli/platform_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/unicode.hpp"

namespace tovrel::cli {
namespace {

using unicode::trim_white_space;

// Only ASCII A to Z are lowered, and bytes of multi-byte UTF-8 sequences pass through unchanged,
// so the result never depends on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

bool parses_as_ipv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Accepts "localhost", any name ending in ".localhost", any 127.x.y.z address and the IPv6
// loopback. The name comparison ignores case, but the address parses use the text as given.
bool is_loopback_name(const std::string& host) {
  const std::string lower = ascii_lower(host);
  if (lower == "localhost") return true;
  if (lower.size() >= 10 && lower.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// The scheme and host as libcurl reads them; nullopt when it cannot parse the URL.
std::optional<UrlParts> curl_url_parts(std::string_view url) {
  // The handle is released by curl_url_cleanup on every return path, including the early failures.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // curl_url_get allocates the part; the text is copied into a std::string and then freed with
  // curl_free.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  std::string bare = *host;
  // A bracketed host such as "[::1]" is reduced to "::1" so that inet_pton in is_loopback_name can
  // read it.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // A zone id ("fe80::1%25eth0") is not part of the address.
  if (auto zone = bare.find('%'); zone != std::string::npos && bare.find(':') != std::string::npos) bare.resize(zone);
  // Only the scheme is lowered here. The host keeps its case, and is_loopback_name compares it
  // without case later.
  return UrlParts{ascii_lower(*scheme), bare};
}

// The authority of a URL with a scheme ("http://::1/x" gives "::1") when it is an IPv6
// address written without brackets, which no URL parser reads as a host.
std::optional<std::string> unbracketed_ipv6_authority(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == '[' || std::count(authority.begin(), authority.end(), ':') < 2) {
    return std::nullopt;
  }
  return std::string(authority);
}

}  // namespace

// Only the first prefix.size() bytes are compared, so a text shorter than the prefix gives false.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

// https anywhere, http only to a loopback host, as libcurl parses the URL.
bool may_carry_credentials(std::string_view url) {
  // Any URL libcurl cannot parse gives false, so an unusual text is refused rather than guessed
  // at.
  auto parts = curl_url_parts(trim_white_space(url));
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_name(parts->host);
}

// The text has no scheme. The authority ends at the first "/", "?" or "#", and any user info up to
// the last "@" is dropped. A bracketed host is read up to "]". An unbracketed host loses a
// trailing ":port" unless the whole host parses as IPv6. Examples: "localhost:8080/x" gives
// "localhost", "user@[::1]:1" gives "::1", and "::1" stays "::1".
bool is_loopback_host(std::string_view address) {
  std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    host = std::string(authority);
    if (!parses_as_ipv6(host)) {
      if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    }
  }
  return is_loopback_name(host);
}

std::string normalize_platform_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Trailing slashes are removed before this check, so input of only "/" or white space gives an
  // empty string. resolve_login_profile reports that as a missing platform.
  if (trimmed.empty()) return {};
  // A scheme that is already present is kept as written, case included. Only a missing scheme is
  // chosen from the host.
  if (starts_with_ignoring_case(trimmed, "http://") || starts_with_ignoring_case(trimmed, "https://")) {
    return std::string(trimmed);
  }
  return (is_loopback_host(trimmed) ? "http://" : "https://") + std::string(trimmed);
}

Chained<void> require_secure_endpoint(std::string_view url, std::string_view what) {
  const std::string_view trimmed = trim_white_space(url);
  bool accepted = false;
  if (starts_with_ignoring_case(trimmed, "https://")) {
    accepted = true;
  } else if (starts_with_ignoring_case(trimmed, "http://")) {
    accepted = is_loopback_host(trimmed.substr(7));
  }
  if (accepted && may_carry_credentials(trimmed)) return {};
  return std::unexpected(ErrorChain("the platform advertised a non-https " + std::string(what) + " (" +
                                    std::string(trimmed) + "); refusing to send credentials to it"));
}

// The general check runs first, so a URL that passes never gets either message.
Chained<void> require_credential_platform(std::string_view url) {
  if (may_carry_credentials(url)) return {};
  if (auto host = unbracketed_ipv6_authority(trim_white_space(url))) {
    const std::string_view trimmed = trim_white_space(url);
    // The scheme is echoed as the user typed it, so the suggested URL keeps their spelling.
    const std::string scheme(trimmed.substr(0, trimmed.find("://")));
    std::string message = "the platform URL " + std::string(url) + " has an IPv6 host without brackets";
    // The "write it as" suggestion is added only when the authority parses as an IPv6 address; the
    // hint about the port follows in every case.
    if (parses_as_ipv6(*host)) message += "; write it as " + scheme + "://[" + *host + "]";
    message += " (a port goes after the closing bracket: " + scheme + "://[::1]:8080)";
    return std::unexpected(ErrorChain(message));
  }
  return std::unexpected(ErrorChain("refusing to send credentials to the non-https platform " + std::string(url)));
}

}  // namespace tovrel::cli
