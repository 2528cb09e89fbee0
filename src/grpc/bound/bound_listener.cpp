/*
 * Binds and owns listening sockets for TCP addresses, Unix-domain paths and abstract Unix names,
 * and accepts connections from them. bind_listener chooses the steps by address kind. A path is
 * first cleared of a stale socket by check_stale_unix_socket, then bound, and its device and inode
 * are recorded in a SocketFile. A TCP host is resolved and each result tried in turn. The
 * BoundListener keeps the socket, the requested address, that file record and the real port;
 * close, called by the destructor and by move assignment, removes the file and then closes the
 * socket.
 */
#include "grpc/bound/bound_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fmt/format.h>

namespace tovrel::grpc_layer {
namespace {

// Passed to every listen call; the kernel may lower it to its own limit.
constexpr int listen_backlog = 1024;

// Turns an errno value into the system's message text for a ListenerError.
std::string system_text(int error) { return std::system_category().message(error); }

// sockaddr_un for a path or an abstract name (leading NUL). Fails when it does not fit.
std::expected<std::pair<sockaddr_un, socklen_t>, ListenerError> unix_socket_address(
    const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts one byte in, so the zero-initialised first byte serves as its leading
  // NUL.
  const std::size_t offset = abstract ? 1 : 0;
  // A path needs room for its terminating NUL; an abstract name is counted exactly.
  const std::size_t room = sizeof(address.sun_path) - offset - (abstract ? 0 : 1);
  // On Linux, where sun_path holds 108 bytes, a path may be at most 107 bytes long and an abstract
  // name at most 107.
  if (name.size() > room) {
    return std::unexpected(ListenerError{fmt::format(
        "socket path too long: {} bytes, at most {} fit", name.size(), room)});
  }
  // A path with an embedded NUL would name a different, shorter path.
  if (!abstract && name.find('\0') != std::string::npos) {
    return std::unexpected(ListenerError{"socket path must not contain a NUL byte"});
  }
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // The length counts the family field, an abstract name's leading NUL, the name itself and a
  // path's trailing NUL. With a 2-byte family, "/tmp/a.sock" (11 bytes) gives 14 and the abstract
  // name "x" gives 4. The trailing NUL is already zero in the zero-initialised struct.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  return std::pair{address, length};
}

}  // namespace

// lstat, not stat, so a symbolic link now at the path is compared itself rather than followed. Any
// lstat failure, such as the file being gone already, ends here quietly.
void SocketFile::remove() const {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return;
  // A different device or inode means the path now names another file, which is left alone.
  if (status.st_dev != device || status.st_ino != inode) return;
  ::unlink(path.c_str());
}

BoundListener::BoundListener(UniqueFd socket, ListenAddress requested,
                             std::optional<SocketFile> socket_file, std::uint16_t port)
    : socket_(std::move(socket)),
      requested_(std::move(requested)),
      socket_file_(std::move(socket_file)),
      port_(port) {}

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    // The current listener is closed first, removing its own file while its socket is still bound.
    // `other` is left without a socket file, so its own close can never remove the file that now
    // belongs here.
    close();
    socket_ = std::move(other.socket_);
    requested_ = std::move(other.requested_);
    socket_file_ = std::exchange(other.socket_file_, std::nullopt);
    port_ = other.port_;
  }
  return *this;
}

BoundListener::~BoundListener() { close(); }

void BoundListener::close() {
  // Once the socket has been reset, later calls return here, so the destructor may call close
  // again after an explicit close.
  if (!socket_) return;
  // The file goes while the socket is still bound: the bound socket holds the file's inode, so
  // the path can name no other server's socket with the same inode number yet. Once closed, the
  // number is free for the next socket bound there, and no check could tell the two apart.
  if (socket_file_) socket_file_->remove();
  socket_file_.reset();
  socket_.reset();
}

bool BoundListener::is_tcp() const noexcept {
  return std::holds_alternative<TcpListenAddress>(requested_.kind);
}

std::expected<ListenAddress, ListenerError> BoundListener::bound_address() const {
  // Unix and abstract listeners report the address as requested, with no system call.
  if (const auto* unix_address = std::get_if<UnixListenAddress>(&requested_.kind)) {
    return ListenAddress::unix_path(unix_address->path);
  }
  if (const auto* abstract = std::get_if<AbstractListenAddress>(&requested_.kind)) {
    return ListenAddress::abstract_name(abstract->name);
  }
  // Only TCP listeners reach this point.
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(ListenerError{system_text(errno)});
  }
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  // IPv6 hosts are bracketed, as in "[::1]", the form that bind_listener strips before resolving.
  // Any other family is read as IPv4.
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    port = ntohs(v6->sin6_port);
    return ListenAddress::tcp(fmt::format("[{}]", host), port);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
  port = ntohs(v4->sin_port);
  return ListenAddress::tcp(host, port);
}

std::expected<UniqueFd, std::error_code> BoundListener::accept() const {
  for (;;) {
    // The peer address is not asked for.
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      UniqueFd connection(fd);
      if (is_tcp()) {
        // gRPC's own listeners set this; a handed-over socket must get it from us, or
        // small replies wait for Nagle's delayed acknowledgement.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      }
      return connection;
    }
    // An interrupted call is retried. Any other failure, including EAGAIN when no connection is
    // pending on the non-blocking socket, is returned as its errno.
    if (errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

namespace {

// Names the kind of a non-socket file for the refusal message. Sockets never reach it, and
// character and block devices, like any kind not listed, fall through to the last line.
const char* file_kind(mode_t mode) noexcept {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  return "a device file";
}

}  // namespace

std::expected<void, ListenerError> check_stale_unix_socket(const std::string& path) {
  struct stat status {};
  // A failed lstat, usually because nothing is there, lets the bind go ahead, and the bind then
  // reports any other cause.
  if (::lstat(path.c_str(), &status) != 0) return {};
  // Only a socket is ever removed; anything else there is the user's, and the bind would
  // only say "Address already in use".
  if (!S_ISSOCK(status.st_mode)) {
    return std::unexpected(ListenerError{fmt::format(
        "address already in use: {} is {}, not a socket; remove it or choose another path", path,
        file_kind(status.st_mode))});
  }

  // The probe uses the same address that the bind will use, so a path too long to bind fails here
  // first.
  auto address = unix_socket_address(path, false);
  if (!address) return std::unexpected(address.error());
  int probe_error = 0;
  {
    // The probe socket is blocking and scoped to this block, so it is closed before any unlink
    // below.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) {
      probe_error = errno;
    } else {
      int rc;
      do {
        rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->first),
                       address->second);
      } while (rc != 0 && errno == EINTR);
      // A successful connect means a live listener owns the path.
      if (rc == 0) {
        return std::unexpected(ListenerError{
            fmt::format("address already in use: a server is already listening on {}", path)});
      }
      probe_error = errno;
    }
  }
  // ECONNREFUSED on an existing socket file means nothing is listening there, so the file is stale
  // and is removed before the bind.
  if (probe_error == ECONNREFUSED) {
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(ListenerError{
          fmt::format("failed to remove stale socket {}: {}", path, system_text(errno))});
    }
    return {};
  }
  // ENOENT means the file vanished after the lstat. Any other error, such as EACCES, refuses the
  // path rather than guessing.
  if (probe_error == ENOENT) return {};
  return std::unexpected(ListenerError{
      fmt::format("cannot verify whether socket {} is stale: {}", path, system_text(probe_error))});
}

namespace {

// Creates a non-blocking, close-on-exec Unix stream socket, then binds and listens. On any
// failure, the UniqueFd closes the socket as the function returns.
std::expected<UniqueFd, ListenerError> listen_unix(const std::string& name, bool abstract) {
  auto address = unix_socket_address(name, abstract);
  if (!address) return std::unexpected(address.error());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(ListenerError{system_text(errno)});
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0 ||
      ::listen(socket.get(), listen_backlog) != 0) {
    return std::unexpected(ListenerError{system_text(errno)});
  }
  return socket;
}

}  // namespace

std::expected<BoundListener, ListenerError> bind_listener(const ListenAddress& address) {
  if (const auto* unix_address = std::get_if<UnixListenAddress>(&address.kind)) {
    if (auto stale = check_stale_unix_socket(unix_address->path); !stale) {
      return std::unexpected(stale.error());
    }
    auto socket = listen_unix(unix_address->path, false);
    if (!socket) return std::unexpected(socket.error());
    struct stat status {};
    // The lstat right after the bind reads the device and inode of the file that this bind
    // created. If they cannot be read, the file is unlinked, the bind fails, and the socket closes
    // as `socket` leaves scope.
    if (::lstat(unix_address->path.c_str(), &status) != 0) {
      const int error = errno;
      ::unlink(unix_address->path.c_str());
      return std::unexpected(ListenerError{fmt::format("cannot read the socket file {} just bound: {}",
                                                       unix_address->path, system_text(error))});
    }
    return BoundListener(std::move(*socket), address,
                         SocketFile{unix_address->path, status.st_dev, status.st_ino}, 0);
  }
  if (const auto* abstract = std::get_if<AbstractListenAddress>(&address.kind)) {
    auto socket = listen_unix(abstract->name, true);
    if (!socket) return std::unexpected(socket.error());
    // An abstract name has no file to remove, and neither it nor a path has a port.
    return BoundListener(std::move(*socket), address, std::nullopt, 0);
  }

  // Any other address kind is TCP.
  const auto& tcp = std::get<TcpListenAddress>(address.kind);
  std::string host = tcp.host;
  // "[::1]" becomes "::1", the form getaddrinfo takes; a lone "[" or an unbracketed host is kept
  // as is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(tcp.port);
  // An empty host passes nullptr, which with AI_PASSIVE yields the wildcard addresses.
  // AI_NUMERICSERV tells getaddrinfo the port text is a number, not a service name.
  const int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(),
                                     &hints, &found);
  if (resolved != 0) {
    return std::unexpected(ListenerError{
        resolved == EAI_SYSTEM ? system_text(errno) : std::string(::gai_strerror(resolved))});
  }
  // Frees the resolved list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Only the latest failure is kept, so the error reports the last candidate tried.
  std::optional<ListenerError> last_error;
  for (const addrinfo* candidate = addresses.get(); candidate; candidate = candidate->ai_next) {
    UniqueFd socket(::socket(candidate->ai_family,
                             candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             candidate->ai_protocol));
    if (!socket) {
      last_error = ListenerError{system_text(errno)};
      continue;
    }
    // A restarted server must be able to take its port back while old connections of
    // the previous process sit in TIME_WAIT.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // The first candidate that both binds and listens wins. A failed candidate's socket is closed
    // as the loop moves on.
    if (::bind(socket.get(), candidate->ai_addr, candidate->ai_addrlen) != 0 ||
        ::listen(socket.get(), listen_backlog) != 0) {
      last_error = ListenerError{system_text(errno)};
      continue;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    // When port 0 was requested, getsockname yields the port the kernel assigned. If that call
    // fails, the requested port is kept.
    std::uint16_t port = tcp.port;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      port = local.ss_family == AF_INET6
                 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                 : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    }
    return BoundListener(std::move(socket), address, std::nullopt, port);
  }
  if (last_error) return std::unexpected(*last_error);
  // Reached only when the resolved list had no entries.
  return std::unexpected(ListenerError{"could not resolve to any address"});
}

}  // namespace tovrel::grpc_layer
