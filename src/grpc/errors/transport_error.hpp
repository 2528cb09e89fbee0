// A failure below the protocol: the operating system, the connection, the address, a size
// limit or a gRPC status. A plain value displayed with its fixed text; no gRPC headers.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "grpc/errors/status_code.hpp"

namespace tovrel::grpc_layer {

class TransportError {
 public:
  enum class Kind { Io, ConnectionClosed, BindFailed, ConnectFailed, InvalidAddress, MessageTooLarge, Unavailable, Status };

  static TransportError io(std::error_code error) {
    TransportError result(Kind::Io);
    result.io_error_ = error;
    return result;
  }
  static TransportError connection_closed() { return TransportError(Kind::ConnectionClosed); }
  static TransportError bind_failed(std::string text) { return TransportError(Kind::BindFailed, std::move(text)); }
  static TransportError connect_failed(std::string text) { return TransportError(Kind::ConnectFailed, std::move(text)); }
  static TransportError invalid_address(std::string text) { return TransportError(Kind::InvalidAddress, std::move(text)); }
  static TransportError message_too_large(std::uint64_t size, std::uint64_t max) {
    TransportError result(Kind::MessageTooLarge);
    result.size_ = size;
    result.max_ = max;
    return result;
  }
  static TransportError unavailable(std::string text) { return TransportError(Kind::Unavailable, std::move(text)); }
  static TransportError status(StatusCode code, std::string message) {
    TransportError result(Kind::Status, std::move(message));
    result.status_code_ = code;
    return result;
  }

  Kind kind() const { return kind_; }
  // BindFailed, ConnectFailed, InvalidAddress, Unavailable: the text; Status: the message.
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  std::error_code io_error() const { return io_error_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t max() const { return max_; }
  StatusCode status_code() const { return status_code_; }

  // The operating system's description of an Io error, without any prefix.
  std::string io_description() const { return io_error_.message(); }

  std::string to_string() const;
  std::string to_debug_string() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  explicit TransportError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code io_error_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
  StatusCode status_code_ = StatusCode::Ok;
};

}  // namespace tovrel::grpc_layer
