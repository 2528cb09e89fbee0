// The parsed address of an environment or model connection: a Unix-domain socket path, or a
// URI text for TCP. Connection errors and logs print it with `to_text`, which never fails.
// Parsing an address text into one belongs to the clients that dial it.
#pragma once

#include <string>

namespace tovrel::grpc_layer {

class SessionEndpoint {
 public:
  enum class Kind { UnixSocket, Uri };

  // `path` holds the socket path's bytes as the operating system takes them.
  static SessionEndpoint unix_socket(std::string path) { return SessionEndpoint(Kind::UnixSocket, std::move(path)); }
  static SessionEndpoint uri(std::string text) { return SessionEndpoint(Kind::Uri, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is_unix_socket() const { return kind_ == Kind::UnixSocket; }
  // The socket path or the URI text, whichever this endpoint holds.
  const std::string& value() const { return value_; }

  // "unix://" + path (bytes that are not UTF-8 become U+FFFD), or the URI text unchanged.
  std::string to_text() const;

  friend bool operator==(const SessionEndpoint&, const SessionEndpoint&) = default;

 private:
  SessionEndpoint(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::string value_;
};

}  // namespace tovrel::grpc_layer
