#include "grpc/errors/session_endpoint.hpp"

#include "base/unicode.hpp"

namespace tovrel::grpc_layer {

std::string SessionEndpoint::to_text() const {
  if (kind_ == Kind::Uri) return value_;
  // Linux paths are bytes; the text form must be UTF-8 for logs and Python.
  std::string text = "unix://";
  text.reserve(text.size() + value_.size());
  for (std::size_t position = 0; position < value_.size();) {
    const unicode::DecodedCodePoint decoded = unicode::decode_utf8(value_, position);
    if (decoded.valid) {
      text.append(value_, position, decoded.length);
    } else {
      unicode::append_utf8(text, unicode::replacement_character);
    }
    position += decoded.length;
  }
  return text;
}

}  // namespace tovrel::grpc_layer
