// Where a server listens: a TCP host and port, a Unix-domain socket path, or a Linux
// abstract socket name. Plain data; parsing user text into it belongs to the callers that
// own the text form, so this type fixes no syntax beyond its display.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tovrel::grpc_layer {

struct TcpListenAddress {
  std::string host;  // a name, an IPv4 literal or an IPv6 literal (brackets allowed)
  std::uint16_t port = 0;
};

struct UnixListenAddress {
  std::string path;
};

// A name in the Linux abstract socket namespace (no file; gone when the socket closes).
struct AbstractListenAddress {
  std::string name;  // without the leading NUL byte
};

struct ListenAddress {
  std::variant<TcpListenAddress, UnixListenAddress, AbstractListenAddress> kind;

  static ListenAddress tcp(std::string host, std::uint16_t port);
  static ListenAddress unix_path(std::string path);
  static ListenAddress abstract_name(std::string name);

  // "host:port", the socket path, or "@name" for an abstract name.
  std::string to_string() const;
};

}  // namespace tovrel::grpc_layer
