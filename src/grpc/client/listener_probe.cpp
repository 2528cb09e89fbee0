/*
 * Guesses whether nothing listens at a channel target by making one non-blocking connect per
 * address. nothing_listens_at picks a probe from the gRPC target prefix, and probe_unix builds a
 * path or abstract socket address. probe_tcp resolves host and port and tries each result, and
 * connect_once sorts a single attempt into refused, answered or unknown. Only a clear refusal
 * yields true; any other target form stays unknown, which gives false.
 */
#include "grpc/client/listener_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "grpc/bound/unique_fd.hpp"

namespace tovrel::grpc_layer {
namespace {

constexpr int probe_wait_ms = 250;

enum class Probe { refused, answered, unknown };

// Refused covers what a missing listener looks like; anything else (a full backlog, a
// filter that drops the packets) leaves the question open.
Probe connect_once(int family, const sockaddr* address, socklen_t length) {
  // Non-blocking, so connect returns EINPROGRESS instead of waiting; UniqueFd closes the socket on
  // every return.
  UniqueFd socket_fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_fd) return Probe::unknown;
  if (::connect(socket_fd.get(), address, length) == 0) return Probe::answered;
  int error = errno;
  if (error == EINPROGRESS) {
    pollfd waiting{socket_fd.get(), POLLOUT, 0};
    int ready;
    do {
      // An interrupted poll restarts with the full wait; a time-out or poll failure leaves the
      // answer unknown.
      ready = ::poll(&waiting, 1, probe_wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return Probe::unknown;
    socklen_t size = sizeof(error);
    // After the socket turns writable, SO_ERROR holds the connect's outcome, and it replaces errno
    // for the classification below.
    if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Probe::unknown;
    if (error == 0) return Probe::answered;
  }
  if (error == ECONNREFUSED || error == ENOENT || error == ENETUNREACH || error == EHOSTUNREACH ||
      error == EADDRNOTAVAIL) {
    return Probe::refused;
  }
  return Probe::unknown;
}

Probe probe_unix(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // A path needs room for its terminating NUL, and an abstract name needs room for its leading
  // NUL; either one that is too long is reported unknown, not refused.
  if (path.size() + offset >= sizeof(address.sun_path)) return Probe::unknown;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // A path's length counts its terminating NUL, while an abstract name's counts the leading NUL
  // but no terminator: for "/tmp/s" this is offsetof plus 7.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return connect_once(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length);
}

Probe probe_tcp(std::string_view host_and_port) {
  const auto colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos) return Probe::unknown;
  std::string host(host_and_port.substr(0, colon));
  const std::string port(host_and_port.substr(colon + 1));
  // Brackets are stripped so "[::1]:50051" resolves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0) {
    // A temporary resolver failure stays unknown; any other counts as a name that does not
    // resolve, so refused.
    return failed == EAI_AGAIN ? Probe::unknown : Probe::refused;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Refused only if every address refuses: one answer returns at once, and one unknown makes the
  // whole result unknown.
  Probe outcome = Probe::refused;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const Probe one = connect_once(entry->ai_family, entry->ai_addr, entry->ai_addrlen);
    if (one == Probe::answered) return one;
    if (one == Probe::unknown) outcome = Probe::unknown;
  }
  return outcome;
}

}  // namespace

bool nothing_listens_at(const ChannelTarget& target) {
  const std::string_view name = target.grpc_target;
  Probe outcome = Probe::unknown;
  if (name.starts_with("unix-abstract:")) {
    outcome = probe_unix(name.substr(std::string_view("unix-abstract:").size()), true);
  } else if (name.starts_with("unix:")) {
    outcome = probe_unix(name.substr(std::string_view("unix:").size()), false);
  } else if (name.starts_with("dns:///")) {
    outcome = probe_tcp(name.substr(std::string_view("dns:///").size()));
  }
  return outcome == Probe::refused;
}

}  // namespace tovrel::grpc_layer
