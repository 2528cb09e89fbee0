// The JSON values of the adapter documents, describe pieces and raw values, read with the
// system's JSON tokenizer (base/json.hpp) into the form the documents depend on and generic
// values drop: numbers classed as unsigned integer, negative integer or fraction exactly as
// written ("3.0", "1e3" and "-0" are fractions), object members in document order with
// repeated keys kept, the text position of every failure, and a nesting limit of 128 levels.
// The writer is compact, sorts object members byte-wise (a repeated key keeps its last value)
// and writes fractions in their shortest round-trip form. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_text.hpp"

namespace tovrel::adapters {

struct JsonValue;
using JsonMember = std::pair<std::string, JsonValue>;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Fraction, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned
  std::int64_t negative_value = 0;   // Negative (always below 0)
  double fraction = 0.0;             // Fraction
  std::string text;                  // String
  std::vector<JsonValue> items;      // Array
  std::vector<JsonMember> members;   // Object, document order, keys may repeat

  // Defined where the member type is complete: the containers of the recursive member
  // types must not be instantiated while this class is still incomplete.
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;

  static JsonValue null();
  static JsonValue string(std::string text);
  static JsonValue object(std::vector<JsonMember> members);

  bool is_null() const noexcept { return kind == Kind::Null; }
  bool is_number() const noexcept {
    return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Fraction;
  }
  // Any number as the nearest binary64.
  double as_double() const noexcept;

  friend bool operator==(const JsonValue&, const JsonValue&);
};

// The members of an object gathered by key: byte-wise key order, a repeated key keeping its
// last value. The pointers borrow from the object.
using GatheredObject = std::map<std::string_view, const JsonValue*>;
GatheredObject gather_members(const JsonValue& object);
// The first key that occurs twice in the object's document order, if any.
const std::string* first_repeated_key(const JsonValue& object);

// How the reader names a value it met, in "invalid type" texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_found(const JsonValue& value);

// ---- Standard reading texts ---------------------------------------------------------------
std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `k`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::initializer_list<std::string_view> names);

// ---- Reading ------------------------------------------------------------------------------

inline constexpr std::size_t json_nesting_limit = 128;

// A failure of the reader: the message, the line (from 1) and the column (bytes read on that
// line); to_string() gives "<message> at line <l> column <c>".
using JsonSyntaxError = json::JsonError;

// A pull reader over one text: whole values, or objects and arrays member by member for the
// records that must see keys in document order. Nesting is counted across both.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) noexcept : lexer_(text) {}

  // The first byte of the next value after whitespace, or 0 at the end of the text.
  char peek();
  std::expected<JsonValue, JsonSyntaxError> read_value();

  // After peek() gave '{': consumes it. Then next_key() yields each key (true) or the end of
  // the object (false); the caller reads the member's value before asking for the next key.
  std::expected<void, JsonSyntaxError> begin_object();
  std::expected<bool, JsonSyntaxError> next_key(std::string& key);
  // After peek() gave '[': consumes it. next_item() says whether another item follows.
  std::expected<void, JsonSyntaxError> begin_array();
  std::expected<bool, JsonSyntaxError> next_item();

  // Only whitespace may follow the document: "trailing characters" otherwise.
  std::expected<void, JsonSyntaxError> finish();

  // A failure at the current position, for texts that are not the reader's own.
  JsonSyntaxError error_here(std::string message) const;

 private:
  std::expected<void, JsonSyntaxError> parse_into(JsonValue& out);
  std::expected<void, JsonSyntaxError> parse_number(JsonValue& out);
  std::expected<void, JsonSyntaxError> parse_literal(std::string_view rest, JsonValue& out);
  std::expected<void, JsonSyntaxError> enter();
  // After an item of an array (or a member of an object): a comma, or the closing bracket
  // (true, consumed).
  std::expected<bool, JsonSyntaxError> after_item(char close);

  struct Container {
    char close;
    bool first;
  };

  json::JsonReader lexer_;
  std::size_t depth_ = 0;
  std::vector<Container> open_;  // the containers being read member by member
};

// A whole text holding one value and nothing else but whitespace.
std::expected<JsonValue, JsonSyntaxError> parse_json(std::string_view text);

// ---- Writing ------------------------------------------------------------------------------

// A JSON string: quote and backslash escaped, \b \t \n \f \r, other controls as \u00xx.
using tovrel::append_json_string;
// A binary64 in the writer's shortest form ("1.0", "1e16"); a non-finite value as null.
void append_json_number(std::string& out, double value);
// Compact, members of every object in byte-wise key order (a repeated key: its last value).
void append_json_value(std::string& out, const JsonValue& value);
std::string write_json(const JsonValue& value);

}  // namespace tovrel::adapters
