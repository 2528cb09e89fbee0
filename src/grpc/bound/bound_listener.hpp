// The one listening-socket binder shared by the environment and model servers: binds a TCP
// address (first resolved address that binds wins), a Unix-domain path (a stale socket file
// is detected by a connect probe and removed; anything that is not a socket is left alone
// and the bind fails) or an abstract name. Binding happens at construction, so the real
// port is known before serving. Blocking system calls; call from any one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <sys/types.h>

#include "grpc/bound/listen_address.hpp"
#include "grpc/bound/unique_fd.hpp"

namespace tovrel::grpc_layer {

// Why a listener could not be bound; the text is the server error's message.
struct ListenerError {
  std::string message;
  std::string to_string() const { return message; }
};

// The socket file a Unix path listener bound: its path, and the device and inode that tell it
// apart from a file another server bound on the same path after this one was removed by
// someone else. The inode tells them apart only while this socket is still bound (a closed
// socket's inode number is handed to the next file at once), so only the listener's close
// removes it, before the socket is closed.
struct SocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  // Removes the file while the path still names the socket bound here; otherwise, or when it
  // is gone already, does nothing. Errors are ignored. Sound only while the socket is bound.
  void remove() const;
};

class BoundListener {
 public:
  BoundListener(BoundListener&&) noexcept = default;
  BoundListener& operator=(BoundListener&&) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  // Removes the socket file of a Unix path listener and closes the socket (errors ignored).
  ~BoundListener();

  // The non-blocking listening socket.
  int native_handle() const noexcept { return socket_.get(); }
  const ListenAddress& requested_address() const noexcept { return requested_; }
  bool is_tcp() const noexcept;
  // The socket file bound here, until the listener closes; absent for TCP and abstract
  // listeners.
  const std::optional<SocketFile>& socket_file() const noexcept { return socket_file_; }

  // TCP: the local address read from the socket (numeric host, real port). Unix: the path.
  // Abstract: the name.
  std::expected<ListenAddress, ListenerError> bound_address() const;
  // The port the TCP listener got (the real one when 0 was asked for); 0 otherwise.
  std::uint16_t port() const noexcept { return port_; }

  // Takes one pending connection without blocking: a non-blocking, close-on-exec socket
  // (TCP no-delay set on TCP connections), or would_block when none is pending.
  std::expected<UniqueFd, std::error_code> accept() const;

  // Removes the socket file of a Unix path listener, if the path still names the socket bound
  // here, and then closes the socket. The one place the file is removed: a server's stop calls
  // it as it stops accepting, and nothing removes the file after that.
  void close();

 private:
  friend std::expected<BoundListener, ListenerError> bind_listener(const ListenAddress& address);
  BoundListener(UniqueFd socket, ListenAddress requested, std::optional<SocketFile> socket_file,
                std::uint16_t port);

  UniqueFd socket_;
  ListenAddress requested_;
  std::optional<SocketFile> socket_file_;
  std::uint16_t port_ = 0;
};

// Success when the path may be bound: nothing there, not a socket (the bind then fails
// with the system's text), or a socket nobody listens on (removed here). Refuses a path
// where a server is listening or whose state cannot be verified.
std::expected<void, ListenerError> check_stale_unix_socket(const std::string& path);

std::expected<BoundListener, ListenerError> bind_listener(const ListenAddress& address);

}  // namespace tovrel::grpc_layer
