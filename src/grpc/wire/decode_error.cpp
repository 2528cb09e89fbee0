/*
 * Renders a DecodeError two ways: display text with one "message.field: " prefix per path level
 * before the reason, and a debug form giving the reason, then the path as quoted pairs.
 */
#include "grpc/wire/decode_error.hpp"

namespace tovrel::wire {

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  // The path is innermost first, so [(Inner, x), (Outer, inner)] reads "Inner.x: Outer.inner: "
  // before the reason.
  for (const auto& element : path) {
    text.append(element.message);
    text.push_back('.');
    text.append(element.field);
    text.append(": ");
  }
  text.append(reason);
  return text;
}

std::string DecodeError::to_debug_string() const {
  std::string text = "DecodeError { description: \"";
  text.append(reason);
  text.append("\", stack: [");
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) text.append(", ");
    text.append("(\"");
    text.append(path[i].message);
    text.append("\", \"");
    text.append(path[i].field);
    text.append("\")");
  }
  text.append("] }");
  return text;
}

}  // namespace tovrel::wire
