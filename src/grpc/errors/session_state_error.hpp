// A client call made in the wrong state of its connection (before connecting or before the
// handshake). A plain value.
#pragma once

#include <string>

namespace tovrel::grpc_layer {

struct SessionStateError {
  enum class Kind { NotConnected, NotHandshaked };
  Kind kind;

  static SessionStateError not_connected() { return {Kind::NotConnected}; }
  static SessionStateError not_handshaked() { return {Kind::NotHandshaked}; }

  std::string to_string() const {  // "not connected", "handshake not completed"
    return kind == Kind::NotConnected ? "not connected" : "handshake not completed";
  }
  std::string to_debug_string() const { return kind == Kind::NotConnected ? "NotConnected" : "NotHandshaked"; }

  friend bool operator==(const SessionStateError&, const SessionStateError&) = default;
};

}  // namespace tovrel::grpc_layer
