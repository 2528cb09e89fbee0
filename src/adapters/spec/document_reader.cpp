/*
 * Implements DocumentReader: each read forwards to the JsonReader and turns a syntax error into a
 * DocumentError carrying the current path text. Failures therefore name both a place in the
 * document tree and a line and column. path_text joins keys with dots and writes indices in
 * brackets, so [observation, 1, role] gives "observation[1].role".
 */
#include "adapters/spec/document_reader.hpp"

namespace tovrel::adapters {

std::string DocumentReader::path_text() const {
  if (path_.empty()) return ".";
  std::string out;
  for (const auto& step : path_) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      // A dot goes only between steps, so a leading key has none and a key after an index does:
      // [0, a] gives "[0].a".
      if (!out.empty()) out.push_back('.');
      out += *key;
    } else {
      out += '[' + std::to_string(std::get<std::size_t>(step)) + ']';
    }
  }
  return out;
}

std::unexpected<DocumentError> DocumentReader::fail(std::string message) const {
  // A plain message takes the position where the reader stands now, while a syntax error keeps its
  // own line and column.
  const JsonSyntaxError position = json_.error_here({});
  return std::unexpected(DocumentError{std::move(message), path_text(), position.line, position.column});
}

std::unexpected<DocumentError> DocumentReader::fail(const JsonSyntaxError& error) const {
  return std::unexpected(DocumentError{error.message, path_text(), error.line, error.column});
}

DocumentResult<JsonValue> DocumentReader::read_value() {
  auto value = json_.read_value();
  if (!value) return fail(value.error());
  return std::move(*value);
}

DocumentResult<bool> DocumentReader::next_key(std::string& key) {
  auto more = json_.next_key(key);
  if (!more) return fail(more.error());
  return *more;
}

DocumentResult<bool> DocumentReader::next_item() {
  auto more = json_.next_item();
  if (!more) return fail(more.error());
  return *more;
}

DocumentResult<void> DocumentReader::begin_object() {
  if (auto begun = json_.begin_object(); !begun) return fail(begun.error());
  return {};
}

DocumentResult<void> DocumentReader::begin_array() {
  if (auto begun = json_.begin_array(); !begun) return fail(begun.error());
  return {};
}

}  // namespace tovrel::adapters
