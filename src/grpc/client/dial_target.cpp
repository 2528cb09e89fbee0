#include "grpc/client/dial_target.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {
namespace {

GrpcError invalid_address(std::string text) { return GrpcError(TransportError::invalid_address(std::move(text))); }

// The port rules of an unsigned 16-bit decimal parse: one optional '+', digits only.
std::optional<std::string_view> port_problem(std::string_view port) {
  if (port.empty()) return "cannot parse integer from empty string";
  std::string_view digits = port;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" gets the same message as a non-digit.
  if (digits.empty()) return "invalid digit found in string";
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    // Once over 65535 the value stops growing, so it cannot wrap, but later characters are still
    // checked: "99999x" reports an invalid digit, "70000" reports too large.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      too_large = value > 65535;
    }
  }
  if (too_large) return "number too large to fit in target type";
  return std::nullopt;
}

std::expected<std::string, std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // ERANGE means the buffer was too small, so it doubles from 4096 until over 1 MiB; the last
    // attempt uses 2 MiB. Any other error ends the loop with its message.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::unexpected(std::generic_category().message(errno));
    buffer.resize(buffer.size() * 2);
  }
}

// The system keeps a socket's path in a fixed field with room for its terminating NUL. A longer
// path can never be dialled (gRPC would retry it until the time-out), so it is refused here.
constexpr std::size_t unix_socket_path_limit = sizeof(sockaddr_un{}.sun_path) - 1;

std::expected<std::string, GrpcError> within_socket_path_limit(std::string path) {
  if (path.size() > unix_socket_path_limit) {
    return std::unexpected(invalid_address(
        fmt::format("unix socket path too long: {} bytes, at most {} fit", path.size(), unix_socket_path_limit)));
  }
  return path;
}

}  // namespace

std::expected<std::string, GrpcError> check_unix_socket_path(std::string_view path) {
  if (path.empty()) return std::unexpected(invalid_address("unix socket path cannot be empty"));
  // An absolute path is only checked against the length limit, never normalised.
  if (path.front() == '/') return within_socket_path_limit(std::string(path));
  auto cwd = working_directory();
  if (!cwd) return std::unexpected(invalid_address("failed to read cwd: " + cwd.error()));
  std::string joined = std::move(*cwd);
  // Joins with exactly one '/': cwd "/home/x" and "s.sock" give "/home/x/s.sock", and cwd "/"
  // gives "/s.sock".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += path;
  return within_socket_path_limit(std::move(joined));
}

std::expected<void, GrpcError> reject_https_session_link(std::string_view text) {
  if (text.starts_with("https://")) {
    return std::unexpected(invalid_address("https:// is reserved for control-plane URLs, not session links"));
  }
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    return std::unexpected(
        invalid_address(fmt::format("unsupported address scheme '{}'", text.substr(0, scheme_end))));
  }
  return {};
}

std::expected<void, GrpcError> check_tcp_session_endpoint(std::string_view text) {
  // Splitting at the last ':' lets a bracketed IPv6 host such as "[::1]:80" keep its colons; the
  // host itself is not checked beyond being non-empty, so ":80" fails here.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(invalid_address(fmt::format("missing port in tcp session endpoint '{}'", text)));
  }
  if (colon == 0) {
    return std::unexpected(invalid_address(fmt::format("missing host in tcp session endpoint '{}'", text)));
  }
  const std::string_view port = text.substr(colon + 1);
  if (auto problem = port_problem(port)) {
    return std::unexpected(invalid_address(fmt::format("invalid tcp port '{}': {}", port, *problem)));
  }
  return {};
}

std::expected<DialTarget, GrpcError> parse_session_endpoint(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(invalid_address("empty address"));

  if (trimmed.starts_with("unix://")) {
    auto path = check_unix_socket_path(trimmed.substr(7));
    if (!path) return std::unexpected(std::move(path.error()));
    // A socket dials the placeholder URI, while address and socket_path both carry the absolute
    // path.
    DialTarget target{std::string(unix_socket_placeholder_uri), "unix://" + *path, std::move(*path)};
    return target;
  }
  if (trimmed.starts_with("tcp://")) {
    const std::string_view rest = trimmed.substr(6);
    if (auto checked = check_tcp_session_endpoint(rest); !checked) return std::unexpected(std::move(checked.error()));
    return DialTarget{"http://" + std::string(rest), "tcp://" + std::string(rest), std::nullopt};
  }
  if (trimmed.starts_with("http://")) {
    if (auto checked = check_tcp_session_endpoint(trimmed.substr(7)); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // An http text is kept verbatim as both dial URI and address.
    return DialTarget{std::string(trimmed), std::string(trimmed), std::nullopt};
  }
  if (auto refused = reject_https_session_link(trimmed); !refused) return std::unexpected(std::move(refused.error()));
  if (auto checked = check_tcp_session_endpoint(trimmed); !checked) return std::unexpected(std::move(checked.error()));
  return DialTarget{"http://" + std::string(trimmed), "tcp://" + std::string(trimmed), std::nullopt};
}

}  // namespace tovrel::grpc_layer
