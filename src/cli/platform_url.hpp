// Platform addresses and where credentials may go. An address typed by the user or stored in
// a profile is normalised (trimmed, no trailing "/", a scheme added: http only for loopback
// hosts). Credentials are sent only to https, or to http on a loopback host; the host checked
// is the one the HTTP library itself parses from the URL, so a crafted text cannot pass the
// check and still reach another host. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error_chain.hpp"

namespace tovrel::cli {

std::string normalize_platform_url(std::string_view text);
// `address` has no scheme: "localhost:8080/x", "user@[::1]:1".
bool is_loopback_host(std::string_view address);

// https anywhere, http only to a loopback host, as libcurl parses the URL.
bool may_carry_credentials(std::string_view url);

// An endpoint that the platform advertised: "the platform advertised a non-https {what} ({url});
// refusing to send credentials to it".
Chained<void> require_secure_endpoint(std::string_view url, std::string_view what);
// The platform itself, before any request that carries or obtains credentials:
// "refusing to send credentials to the non-https platform {url}"; a host that is an IPv6
// address without brackets ("http://::1") is named as the cause instead.
Chained<void> require_credential_platform(std::string_view url);

// `prefix` at the start of `text`, ASCII letters compared without case: the URL scheme tests
// of this file and of the Docker registry host (docker_credentials.cpp).
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace tovrel::cli
