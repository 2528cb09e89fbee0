// A JSON value that keeps what a user wrote: numbers stay the tokens they were given (so
// big integers and float spellings pass through untouched), object members are sorted by
// key bytes (a repeated key keeps its last value). `parse_json` reads one document, up to
// 128 levels deep; `append_json` writes it compactly, its strings as base/json_text.hpp
// does. Plain values; pure functions; any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text.hpp"

namespace tovrel::sandbox {

using tovrel::append_json_string;

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

struct JsonNumber {
  std::string token;  // the number exactly as written
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

struct JsonValue {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> value;
  friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

inline constexpr std::size_t json_max_depth = 128;

// Fails with a message ending "at line L column C" (1-based line; the column counts the
// bytes of that line up to the last one read, so an empty text is at column 0).
std::expected<JsonValue, std::string> parse_json(std::string_view text);

void append_json(std::string& out, const JsonValue& value);

}  // namespace tovrel::sandbox
