/*
 * Renders a ProtocolError as display or debug text from one per-kind table of name and prefix;
 * only UnexpectedMessage uses both stored strings, every other kind shows just its text.
 */
#include "grpc/errors/protocol_error.hpp"

#include <string_view>

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {

namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

KindText kind_text(ProtocolError::Kind kind) {
  switch (kind) {
    case ProtocolError::Kind::EncodeError: return {"EncodeError", "encode error: "};
    case ProtocolError::Kind::DecodeError: return {"DecodeError", "decode error: "};
    case ProtocolError::Kind::OutOfRange: return {"OutOfRange", "out of range: "};
    case ProtocolError::Kind::LengthMismatch: return {"LengthMismatch", "length mismatch: "};
    case ProtocolError::Kind::HandshakeFailed: return {"HandshakeFailed", "handshake failed: "};
    case ProtocolError::Kind::UnexpectedMessage: return {"UnexpectedMessage", "unexpected message: "};
  }
  // Only for a kind value outside the enumerators: to_string then yields the bare text with no
  // prefix.
  return {"Unknown", ""};
}

}  // namespace

std::string ProtocolError::to_string() const {
  std::string out(kind_text(kind_).prefix);
  // text_ holds the expected message here, so unexpected_message("Hello", "Step") gives
  // "unexpected message: expected Hello, got Step".
  if (kind_ == Kind::UnexpectedMessage) {
    out += "expected ";
    out += text_;
    out += ", got ";
    out += actual_;
  } else {
    out += text_;
  }
  return out;
}

std::string ProtocolError::to_debug_string() const {
  std::string out(kind_text(kind_).name);
  if (kind_ == Kind::UnexpectedMessage) {
    out += " { expected: ";
    // The debug form quotes both strings through the unicode helpers, while to_string inserts them
    // raw.
    unicode::append_quoted(out, text_);
    out += ", actual: ";
    unicode::append_quoted(out, actual_);
    out += " }";
  } else {
    out += '(';
    unicode::append_quoted(out, text_);
    out += ')';
  }
  return out;
}

}  // namespace tovrel::grpc_layer
