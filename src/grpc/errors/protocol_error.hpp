// A failure to encode, decode or follow the wire protocol. A plain value: built with its
// text, moved to the caller, displayed with its fixed prefix. Used by the wire codec, the
// conversions and the handshake alike, so it depends on nothing but the standard library.
#pragma once

#include <string>

namespace tovrel::grpc_layer {

class ProtocolError {
 public:
  enum class Kind { EncodeError, DecodeError, OutOfRange, LengthMismatch, HandshakeFailed, UnexpectedMessage };

  static ProtocolError encode_error(std::string text) { return {Kind::EncodeError, std::move(text)}; }
  static ProtocolError decode_error(std::string text) { return {Kind::DecodeError, std::move(text)}; }
  static ProtocolError out_of_range(std::string text) { return {Kind::OutOfRange, std::move(text)}; }
  static ProtocolError length_mismatch(std::string text) { return {Kind::LengthMismatch, std::move(text)}; }
  static ProtocolError handshake_failed(std::string text) { return {Kind::HandshakeFailed, std::move(text)}; }
  static ProtocolError unexpected_message(std::string expected, std::string actual) {
    return {Kind::UnexpectedMessage, std::move(expected), std::move(actual)};
  }

  Kind kind() const { return kind_; }
  // The kind's text; for UnexpectedMessage, the expected message.
  const std::string& text() const { return text_; }
  const std::string& expected() const { return text_; }
  // UnexpectedMessage only: the message that arrived instead.
  const std::string& actual() const { return actual_; }

  std::string to_string() const;        // "decode error: {}", ...
  std::string to_debug_string() const;  // DecodeError("..."), UnexpectedMessage { ... }

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  ProtocolError(Kind kind, std::string text, std::string actual = {})
      : kind_(kind), text_(std::move(text)), actual_(std::move(actual)) {}

  Kind kind_;
  std::string text_;
  std::string actual_;
};

}  // namespace tovrel::grpc_layer
