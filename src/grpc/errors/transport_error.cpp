/*
 * Renders a TransportError as display text with a fixed prefix per kind, or as a debug form naming
 * the kind and its fields; each case reads only the fields its factory set.
 */
#include "grpc/errors/transport_error.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + io_description();
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::BindFailed: return "failed to bind: " + text_;
    case Kind::ConnectFailed: return "failed to connect: " + text_;
    case Kind::InvalidAddress: return "invalid address: " + text_;
    // E.g. message_too_large(5000000, 4194304) gives "message too large: 5000000 > 4194304".
    case Kind::MessageTooLarge: return fmt::format("message too large: {} > {}", size_, max_);
    case Kind::Unavailable: return "server unavailable: " + text_;
    // The code is shown by name, so status(StatusCode::NotFound, "x") gives "grpc status NotFound:
    // x".
    case Kind::Status: return fmt::format("grpc status {}: {}", status_code_name(status_code_), text_);
  }
  return {};
}

std::string TransportError::to_debug_string() const {
  switch (kind_) {
    case Kind::Io:
      // Shows the error_code's number, then its category name and the system message, the last two
      // quoted.
      return fmt::format("Io(Os {{ code: {}, category: {}, message: {} }})", io_error_.value(),
                         unicode::quoted(io_error_.category().name()), unicode::quoted(io_description()));
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::BindFailed: return "BindFailed(" + unicode::quoted(text_) + ")";
    case Kind::ConnectFailed: return "ConnectFailed(" + unicode::quoted(text_) + ")";
    case Kind::InvalidAddress: return "InvalidAddress(" + unicode::quoted(text_) + ")";
    case Kind::MessageTooLarge: return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", size_, max_);
    case Kind::Unavailable: return "Unavailable(" + unicode::quoted(text_) + ")";
    case Kind::Status:
      return fmt::format("Status {{ code: {}, message: {} }}", status_code_name(status_code_), unicode::quoted(text_));
  }
  // Only for a kind outside the enumerators, giving empty text.
  return {};
}

}  // namespace tovrel::grpc_layer
