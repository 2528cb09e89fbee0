/*
 * Builds each of the three address kinds from its parts, and turns any of them back into its
 * display text.
 */
#include "grpc/bound/listen_address.hpp"

#include <fmt/format.h>

namespace tovrel::grpc_layer {

ListenAddress ListenAddress::tcp(std::string host, std::uint16_t port) {
  return ListenAddress{TcpListenAddress{std::move(host), port}};
}

ListenAddress ListenAddress::unix_path(std::string path) {
  return ListenAddress{UnixListenAddress{std::move(path)}};
}

ListenAddress ListenAddress::abstract_name(std::string name) {
  return ListenAddress{AbstractListenAddress{std::move(name)}};
}

std::string ListenAddress::to_string() const {
  if (const auto* tcp = std::get_if<TcpListenAddress>(&kind)) {
    // The host is printed as given, so a bracketed IPv6 host "[::1]" with port 50051 becomes
    // "[::1]:50051".
    return fmt::format("{}:{}", tcp->host, tcp->port);
  }
  if (const auto* unix_address = std::get_if<UnixListenAddress>(&kind)) return unix_address->path;
  // Reached only for the abstract kind, since both checks above return for the other two.
  return "@" + std::get<AbstractListenAddress>(kind).name;
}

}  // namespace tovrel::grpc_layer
