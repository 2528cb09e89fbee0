// Session endpoint texts ("unix://path", "tcp://host:port", "http://host:port", a bare
// "host:port") parsed into what a client dials. Parsing is synchronous and touches nothing
// but the working directory (for a relative socket path). Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/errors/grpc_error.hpp"
#include "grpc/errors/session_endpoint.hpp"

namespace tovrel::grpc_layer {

// The URI a Unix-socket channel carries: gRPC needs one, peers expect this authority.
inline constexpr std::string_view unix_socket_placeholder_uri = "http://[::]:50051";

struct DialTarget {
  std::string dial_uri;                    // "http://host:port", or the placeholder for a socket
  std::string address;                     // "unix:///abs/path", "tcp://host:port" or the http text
  std::optional<std::string> socket_path;  // absolute; present exactly for a Unix socket

  SessionEndpoint endpoint() const {
    return socket_path ? SessionEndpoint::unix_socket(*socket_path) : SessionEndpoint::uri(address);
  }
};

// Every failure is a transport `InvalidAddress` with the text naming the problem.
std::expected<DialTarget, GrpcError> parse_session_endpoint(std::string_view text);

// The path after "unix://", made absolute against the working directory (not normalised, not
// checked for existence). A path longer than the system's socket address holds (107 bytes on
// Linux) is refused, naming the limit.
std::expected<std::string, GrpcError> check_unix_socket_path(std::string_view path);
// Refuses "https://" (control-plane links) and any other "scheme://".
std::expected<void, GrpcError> reject_https_session_link(std::string_view text);
// "host:port" split at the last ':'; a non-empty host and a decimal port up to 65535.
std::expected<void, GrpcError> check_tcp_session_endpoint(std::string_view text);

}  // namespace tovrel::grpc_layer
