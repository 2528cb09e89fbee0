// One JSON reader for every document the system reads, and the writers for what it writes.
// The reader tracks where it stopped, so every failure reads "<message> at line L column C"
// (lines from 1; the column counts the bytes read on that line, 0 before any). Generic values
// keep each number's token as written and hold objects in a key-sorted map (of two equal keys
// the later wins). Generic values nest at most 127 levels unless `ValueRules` say otherwise.
// Re-entrant; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text.hpp"

namespace tovrel::json {

struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  std::string to_string() const;  // "<message> at line L column C"
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;

struct JsonNumber {
  std::string token;  // as written in the document, e.g. "-1.50e3"
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject>;
  JsonValue() : storage_(nullptr) {}
  JsonValue(std::nullptr_t) : storage_(nullptr) {}
  JsonValue(bool value) : storage_(value) {}
  JsonValue(JsonNumber value) : storage_(std::move(value)) {}
  JsonValue(std::string value) : storage_(std::move(value)) {}
  JsonValue(const char* value) : storage_(std::string(value)) {}
  JsonValue(JsonArray value) : storage_(std::move(value)) {}
  JsonValue(JsonObject value) : storage_(std::move(value)) {}
  static JsonValue number(std::uint64_t value) { return JsonNumber{std::to_string(value)}; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&storage_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&storage_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&storage_); }
  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const Storage& storage() const { return storage_; }

  // The member under `key`; null when this is not an object or has no such member.
  const JsonValue& operator[](std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage storage_;
};

// How the generic front end reads. The defaults serve the command line's documents; the
// sandbox's keyword arguments (sandbox/json_value.hpp) keep every number token, admit 128
// levels and word a few failures the way their callers have always been shown them.
struct ValueRules {
  int max_levels = 127;                      // deeper nesting: "recursion limit exceeded"
  bool keep_out_of_range_floats = false;     // else "1e400": "number out of range"
  bool number_ends_at_leading_zero = false;  // "01" reads "0" and leaves "1"; else "invalid number"
  bool refuse_trailing_comma = true;         // else "[1,]" gives "expected value", "{…,}" "key must be a string"
  bool eof_in_fraction_is_invalid = false;   // "1." at the end: "invalid number"; else "EOF while parsing a value"
};

// Parses one whole document: only JSON white space may follow the value.
std::expected<JsonValue, JsonError> parse_json_value(std::string_view text, const ValueRules& rules = {});

// Compact form: no blanks, members in key order.
std::string write_compact(const JsonValue& value);
void append_compact(std::string& out, const JsonValue& value);
// Two blanks per level, ": " after keys, no newline after the last brace.
std::string write_pretty(const JsonValue& value);
// A JSON string literal (quotes and escapes) of UTF-8 text: the one string writer of
// base/json_text.hpp under the name the command line knows it by.
inline void append_string_literal(std::string& out, std::string_view text) { append_json_string(out, text); }

// The tokenizer under the generic and the typed readers. It reads one byte at a time and
// knows the position of the last byte read (for errors raised after reading something) and
// of the next one (for errors about what comes next).
class JsonReader {
 public:
  static constexpr int kMaxDepth = 128;
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, or nullopt at the end.
  std::optional<char> peek_past_white_space();
  std::optional<char> peek() const {
    return index_ < text_.size() ? std::optional<char>(text_[index_]) : std::nullopt;
  }
  void advance() { ++index_; }

  JsonError error(std::string message) const;       // at the last byte read
  JsonError peek_error(std::string message) const;  // at the next byte

  // After a peeked '"'.
  std::expected<std::string, JsonError> read_string();
  // After a peeked '-' or digit: the token, checked for syntax and, for a fraction or an
  // exponent form, refused when it overflows a binary64.
  std::expected<std::string, JsonError> read_number_token();

  // The syntax of a number token without its texts, for front ends that word failures their
  // own way. After a missing digit the position is past the offending byte (when there is
  // one); after a zero that more digits follow, it is just past the zero.
  struct NumberScan {
    enum class Fault : std::uint8_t { None, LeadingZero, NoDigit, EndBeforeDigit };
    Fault fault = Fault::None;
    bool in_integer_part = true;  // the missing digit belongs to the integer part
    bool is_float = false;        // a fraction or an exponent was read
    std::string_view token;       // the bytes scanned
  };
  // After a peeked '-' or digit.
  NumberScan scan_number();
  // After a peeked first letter of "true", "false" or "null".
  std::expected<void, JsonError> read_ident(std::string_view word);
  std::expected<JsonValue, JsonError> read_value(int depth = 0) { return read_value(ValueRules{}, depth); }
  std::expected<JsonValue, JsonError> read_value(const ValueRules& rules, int depth = 0);
  std::expected<void, JsonError> skip_value(int depth = 0);
  // Only white space may remain.
  std::expected<void, JsonError> finish();

  // Walking an object after its '{': the next member's key, or nullopt when '}' comes next
  // (left for end_object). `first` is true before the first member. read_colon() follows a key.
  // Without `refuse_trailing_comma`, a comma must be followed by a key ("key must be a string").
  std::expected<std::optional<std::string>, JsonError> next_key(bool first, bool refuse_trailing_comma = true);
  std::expected<void, JsonError> read_colon();
  // Walking an array after its '[': whether another element follows (false when ']' comes
  // next, left for end_array). Without `refuse_trailing_comma`, a comma always promises an element.
  std::expected<bool, JsonError> next_element(bool first, bool refuse_trailing_comma = true);

  // Closing an object or array after its contents were read.
  std::expected<void, JsonError> end_object();
  std::expected<void, JsonError> end_array();

 private:
  JsonError error_at(std::size_t index, std::string message) const;
  std::expected<char32_t, JsonError> read_hex_escape();
  std::expected<std::string, JsonError> read_number_token(const ValueRules& rules);
  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace tovrel::json
