// Reading a document from its text while tracking where the reader is: the path of keys and
// indices it has entered ("observation[1]", "action.components[0].dim") and the text
// position. The records that must see keys in document order read member by member through
// it; tree nodes read whole values and interpret them. Private to the adapter documents.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/spec/json_value.hpp"

namespace tovrel::adapters {

// The one failure of a document read: the message, the path the reader had reached ("." at
// the document itself) and the text position.
struct DocumentError {
  std::string message;
  std::string path;
  std::size_t line = 1;
  std::size_t column = 0;
};

template <typename T>
using DocumentResult = std::expected<T, DocumentError>;

class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) noexcept : json_(text) {}

  JsonReader& json() noexcept { return json_; }

  void push_key(std::string_view key) { path_.emplace_back(std::string(key)); }
  void push_index(std::size_t index) { path_.emplace_back(index); }
  void pop() { path_.pop_back(); }

  // A failure at the current path and text position.
  std::unexpected<DocumentError> fail(std::string message) const;
  std::unexpected<DocumentError> fail(const JsonSyntaxError& error) const;

  // One whole value at the current position.
  DocumentResult<JsonValue> read_value();
  // Members of an object one by one: false at its end.
  DocumentResult<bool> next_key(std::string& key);
  DocumentResult<bool> next_item();
  DocumentResult<void> begin_object();
  DocumentResult<void> begin_array();

  // "." for the document itself; keys joined by ".", indices as "[i]".
  std::string path_text() const;

 private:
  JsonReader json_;
  std::vector<std::variant<std::string, std::size_t>> path_;
};

// Keeps a pushed path step for one scope.
class PathStep {
 public:
  PathStep(DocumentReader& reader, std::string_view key) : reader_(reader) { reader.push_key(key); }
  PathStep(DocumentReader& reader, std::size_t index) : reader_(reader) { reader.push_index(index); }
  ~PathStep() { reader_.pop(); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  DocumentReader& reader_;
};

}  // namespace tovrel::adapters
