#include "sandbox/json_value.hpp"

namespace tovrel::sandbox {

namespace {

using json::JsonError;

// The grammar above base's tokenizer. Its texts differ from base's generic reader where a
// comma is followed by a closing bracket ("expected value", "key must be a string") and where
// a number's leading zero is followed by digits (the number ends at the zero).
class Reader {
 public:
  explicit Reader(std::string_view text) : lexer_(text) {}

  std::expected<JsonValue, JsonError> document() {
    auto value = parse_value(0);
    if (!value) return value;
    if (auto done = lexer_.finish(); !done) return std::unexpected(std::move(done.error()));
    return value;
  }

 private:
  std::unexpected<JsonError> fail(std::string message) const { return std::unexpected(lexer_.error(std::move(message))); }
  std::unexpected<JsonError> fail_next(std::string message) const {
    return std::unexpected(lexer_.peek_error(std::move(message)));
  }

  std::expected<JsonValue, JsonError> parse_value(std::size_t depth) {
    const auto next = lexer_.peek_past_white_space();
    if (!next) return fail("EOF while parsing a value");
    switch (*next) {
      case '{':
      case '[':
        if (depth + 1 > json_max_depth) return fail_next("recursion limit exceeded");
        lexer_.advance();
        return *next == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
      case '"': {
        auto text = lexer_.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        return JsonValue(std::move(*text));
      }
      case 't': return parse_literal("rue", JsonValue(true));
      case 'f': return parse_literal("alse", JsonValue(false));
      case 'n': return parse_literal("ull", JsonValue(nullptr));
      default:
        if (*next == '-' || (*next >= '0' && *next <= '9')) return parse_number();
        return fail_next("expected value");
    }
  }

  std::expected<JsonValue, JsonError> parse_literal(std::string_view rest, JsonValue value) {
    lexer_.advance();
    if (auto read = lexer_.read_ident(rest); !read) return std::unexpected(std::move(read.error()));
    return value;
  }

  std::expected<JsonValue, JsonError> parse_number() {
    using Fault = json::JsonReader::NumberScan::Fault;
    const auto scan = lexer_.scan_number();
    switch (scan.fault) {
      case Fault::None:
      case Fault::LeadingZero:  // the digits after the zero are left to whatever reads on
        return JsonValue(JsonNumber{std::string(scan.token)});
      case Fault::NoDigit:
        return fail("invalid number");
      case Fault::EndBeforeDigit:
        return fail(scan.in_integer_part ? "EOF while parsing a value" : "invalid number");
    }
    return fail("invalid number");
  }

  std::expected<JsonValue, JsonError> parse_array(std::size_t depth) {
    JsonArray items;
    if (lexer_.peek_past_white_space() == ']') {
      lexer_.advance();
      return JsonValue(std::move(items));
    }
    for (;;) {
      auto item = parse_value(depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      const auto next = lexer_.peek_past_white_space();
      if (!next) return fail("EOF while parsing a list");
      lexer_.advance();
      if (*next == ']') return JsonValue(std::move(items));
      if (*next != ',') return fail("expected `,` or `]`");
    }
  }

  std::expected<JsonValue, JsonError> parse_object(std::size_t depth) {
    JsonObject members;
    if (lexer_.peek_past_white_space() == '}') {
      lexer_.advance();
      return JsonValue(std::move(members));
    }
    for (;;) {
      const auto quote = lexer_.peek_past_white_space();
      if (!quote) return fail("EOF while parsing an object");
      if (*quote != '"') return fail_next("key must be a string");
      auto key = lexer_.read_string();
      if (!key) return std::unexpected(std::move(key.error()));
      const auto colon = lexer_.peek_past_white_space();
      if (!colon) return fail("EOF while parsing an object");
      lexer_.advance();
      if (*colon != ':') return fail("expected `:`");
      auto member = parse_value(depth);
      if (!member) return member;
      members.insert_or_assign(std::move(*key), std::move(*member));
      const auto next = lexer_.peek_past_white_space();
      if (!next) return fail("EOF while parsing an object");
      lexer_.advance();
      if (*next == '}') return JsonValue(std::move(members));
      if (*next != ',') return fail("expected `,` or `}`");
    }
  }

  json::JsonReader lexer_;
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
  auto value = Reader(text).document();
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

}  // namespace tovrel::sandbox
