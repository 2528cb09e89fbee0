/*
 * A JSON reader that walks a string_view with one cursor, together with a compact and a pretty
 * writer. read_value looks past white space, dispatches on the next character and recurses into
 * arrays and objects. Strings are checked for UTF-8 and their escapes are decoded. Numbers keep
 * their token text and are never converted, so the writer prints them back as they were read.
 * ValueRules adjust the nesting limit, the trailing-comma and number faults, and the out-of-range
 * check. Every error carries the message with its line and column.
 */
#include "base/json.hpp"

#include <cmath>
#include <cstdlib>

#include "base/unicode.hpp"

namespace tovrel::json {

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A missing key or a value that is not an object gives one shared null value, so chained lookups
// such as v["a"]["b"] never fail.
const JsonValue& JsonValue::operator[](std::string_view key) const {
  static const JsonValue null_value;
  const auto* object = as_object();
  if (object == nullptr) return null_value;
  auto found = object->find(std::string(key));
  return found == object->end() ? null_value : found->second;
}

namespace {

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JsonError JsonReader::error_at(std::size_t index, std::string message) const {
  JsonError out{std::move(message), 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++out.line;
      line_start = i + 1;
    }
  }
  out.column = index - line_start;
  return out;
}

JsonError JsonReader::error(std::string message) const { return error_at(index_, std::move(message)); }

JsonError JsonReader::peek_error(std::string message) const {
  // Points one byte past the cursor, clamped to the end of the text.
  return error_at(std::min(text_.size(), index_ + 1), std::move(message));
}

std::optional<char> JsonReader::peek_past_white_space() {
  while (index_ < text_.size() && is_json_white_space(text_[index_])) ++index_;
  return peek();
}

std::expected<char32_t, JsonError> JsonReader::read_hex_escape() {
  // Fewer than four characters left moves the cursor to the end, so the EOF error points there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The cursor advances before the digit is checked, so an "invalid escape" error points past
    // the bad character.
    const char c = text_[index_++];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::unexpected(error("invalid escape"));
    }
    // Builds the value from four hex digits, most significant first; "00e9" gives 0xE9.
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

std::expected<std::string, JsonError> JsonReader::read_string() {
  ++index_;  // the opening quote
  std::string out;
  for (;;) {
    const std::size_t start = index_;
    // Stops at a quote, a backslash or a control byte. Bytes at or above 0x80 pass here and are
    // checked as UTF-8 just below.
    while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
           static_cast<unsigned char>(text_[index_]) >= 0x20) {
      ++index_;
    }
    const std::string_view run = text_.substr(start, index_ - start);
    for (std::size_t i = start; i < index_;) {
      const auto decoded = unicode::decode_utf8(text_, i);
      if (!decoded.valid) {
        // The error position is one byte past the start of the bad sequence.
        index_ = i + 1;
        return std::unexpected(error("invalid unicode code point"));
      }
      i += decoded.length;
    }
    out.append(run);
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[index_++];
    if (c == '"') return out;
    // Only a control byte below 0x20 can end the run here.
    if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char escape = text_[index_++];
    switch (escape) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto first = read_hex_escape();
        if (!first) return std::unexpected(first.error());
        char32_t code_point = *first;
        // A trailing (low) surrogate with no leading one before it is refused.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (text_.size() - index_ < 2 || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
            index_ = std::min(text_.size(), index_ + 1);
            return std::unexpected(error("unexpected end of hex escape"));
          }
          index_ += 2;
          auto second = read_hex_escape();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*second - 0xDC00);
        }
        unicode::append_utf8(out, code_point);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Scans an optional minus, then either one 0 or a run of digits, then an optional fraction and an
// optional signed exponent. It records the token and the first fault but converts nothing. The
// caller has already seen a '-' or a digit at the cursor.
JsonReader::NumberScan JsonReader::scan_number() {
  using Fault = NumberScan::Fault;
  NumberScan scan;
  const std::size_t start = index_;
  auto finish = [&](Fault fault) {
    scan.fault = fault;
    scan.token = text_.substr(start, index_ - start);
    return scan;
  };
  // A run of at least one digit; a missing one is a fault.
  auto digits = [&]() -> std::optional<Fault> {
    if (index_ >= text_.size()) return Fault::EndBeforeDigit;
    if (!is_digit(text_[index_])) {
      // The cursor moves past the non-digit, so "invalid number" points after it.
      ++index_;
      return Fault::NoDigit;
    }
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
    return std::nullopt;
  };
  if (text_[index_] == '-') ++index_;
  if (index_ < text_.size() && text_[index_] == '0') {
    ++index_;
    // "012" stops after the 0 with the fault LeadingZero and the token "0".
    if (index_ < text_.size() && is_digit(text_[index_])) return finish(Fault::LeadingZero);
  } else if (auto fault = digits()) {
    return finish(*fault);
  }
  // Cleared once the integer part is done, so a later EndBeforeDigit means the text ended inside a
  // fraction or an exponent.
  scan.in_integer_part = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    scan.is_float = true;
    ++index_;
    if (auto fault = digits()) return finish(*fault);
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    scan.is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (auto fault = digits()) return finish(*fault);
  }
  return finish(Fault::None);
}

std::expected<std::string, JsonError> JsonReader::read_number_token() { return read_number_token(ValueRules{}); }

std::expected<std::string, JsonError> JsonReader::read_number_token(const ValueRules& rules) {
  const NumberScan scan = scan_number();
  switch (scan.fault) {
    case NumberScan::Fault::LeadingZero:
      // The digits after the zero are left to whatever reads on.
      if (rules.number_ends_at_leading_zero) return std::string(scan.token);
      return std::unexpected(peek_error("invalid number"));
    case NumberScan::Fault::NoDigit: return std::unexpected(error("invalid number"));
    case NumberScan::Fault::EndBeforeDigit:
      // "1." at the end of the text gives "invalid number" under this rule and "EOF while parsing
      // a value" otherwise.
      if (rules.eof_in_fraction_is_invalid && !scan.in_integer_part) return std::unexpected(error("invalid number"));
      return std::unexpected(error("EOF while parsing a value"));
    case NumberScan::Fault::None: break;
  }
  std::string token(scan.token);
  // Only fraction or exponent tokens are checked: "1e400" parses to infinity and is refused.
  // Integer tokens of any length are kept as text.
  if (scan.is_float && !rules.keep_out_of_range_floats && std::isinf(std::strtod(token.c_str(), nullptr))) {
    return std::unexpected(error("number out of range"));
  }
  return token;
}

std::expected<void, JsonError> JsonReader::read_ident(std::string_view word) {
  for (char expected : word) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    // The cursor passes the mismatched byte, so "nul!" reports the error after the '!'.
    if (text_[index_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

std::expected<std::optional<std::string>, JsonError> JsonReader::next_key(bool first, bool refuse_trailing_comma) {
  auto next = peek_past_white_space();
  if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
  // The closing brace is left in place for end_object to consume.
  if (*next == '}') return std::optional<std::string>();
  if (!first) {
    if (*next != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++index_;
    next = peek_past_white_space();
  }
  if (!next) return std::unexpected(peek_error(refuse_trailing_comma ? "EOF while parsing a value" : "EOF while parsing an object"));
  // Without the rule, a '}' after a comma fails as "key must be a string".
  if (*next == '}' && refuse_trailing_comma) return std::unexpected(peek_error("trailing comma"));
  if (*next != '"') return std::unexpected(peek_error("key must be a string"));
  auto key = read_string();
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

std::expected<void, JsonError> JsonReader::read_colon() {
  auto colon = peek_past_white_space();
  if (!colon) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
  ++index_;
  return {};
}

std::expected<bool, JsonError> JsonReader::next_element(bool first, bool refuse_trailing_comma) {
  auto next = peek_past_white_space();
  if (!next) return std::unexpected(peek_error("EOF while parsing a list"));
  // Leaves ']' in place for end_array. Without the trailing-comma rule a ',' followed by ']'
  // returns true, and read_value then fails at the ']'.
  if (*next == ']') return false;
  if (!first) {
    if (*next != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++index_;
    next = peek_past_white_space();
    if (next && *next == ']' && refuse_trailing_comma) return std::unexpected(peek_error("trailing comma"));
  }
  return true;
}

std::expected<void, JsonError> JsonReader::end_object() {
  auto next = peek_past_white_space();
  if (!next) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*next == '}') {
    ++index_;
    return {};
  }
  if (*next == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("expected `,` or `}`"));
}

std::expected<void, JsonError> JsonReader::end_array() {
  auto next = peek_past_white_space();
  if (!next) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*next == ']') {
    ++index_;
    return {};
  }
  // A comma here means the element loop ended in an unexpected way. A ']' right after it is
  // reported as a trailing comma, and anything else as trailing characters.
  if (*next == ',') {
    ++index_;
    auto after = peek_past_white_space();
    if (after && *after == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

std::expected<JsonValue, JsonError> JsonReader::read_value(const ValueRules& rules, int depth) {
  auto next = peek_past_white_space();
  if (!next) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*next) {
    case 'n':
      ++index_;
      if (auto ok = read_ident("ull"); !ok) return std::unexpected(ok.error());
      return JsonValue(nullptr);
    case 't':
      ++index_;
      if (auto ok = read_ident("rue"); !ok) return std::unexpected(ok.error());
      return JsonValue(true);
    case 'f':
      ++index_;
      if (auto ok = read_ident("alse"); !ok) return std::unexpected(ok.error());
      return JsonValue(false);
    case '"': {
      auto text = read_string();
      if (!text) return std::unexpected(text.error());
      return JsonValue(std::move(*text));
    }
    case '[': {
      // The check runs before the bracket is consumed, so each nesting level adds one to depth and
      // the limit error points just past the opening bracket.
      if (depth + 1 > rules.max_levels) return std::unexpected(peek_error("recursion limit exceeded"));
      ++index_;
      JsonArray items;
      for (bool first = true;; first = false) {
        auto more = next_element(first, rules.refuse_trailing_comma);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read_value(rules, depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      if (auto ok = end_array(); !ok) return std::unexpected(ok.error());
      return JsonValue(std::move(items));
    }
    case '{': {
      if (depth + 1 > rules.max_levels) return std::unexpected(peek_error("recursion limit exceeded"));
      ++index_;
      JsonObject members;
      for (bool first = true;; first = false) {
        auto key = next_key(first, rules.refuse_trailing_comma);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (auto colon = read_colon(); !colon) return std::unexpected(std::move(colon.error()));
        auto value = read_value(rules, depth + 1);
        if (!value) return std::unexpected(value.error());
        // A repeated key keeps its last value.
        members.insert_or_assign(std::move(**key), std::move(*value));
      }
      if (auto ok = end_object(); !ok) return std::unexpected(ok.error());
      return JsonValue(std::move(members));
    }
    default:
      if (*next == '-' || is_digit(*next)) {
        auto token = read_number_token(rules);
        if (!token) return std::unexpected(token.error());
        return JsonValue(JsonNumber{std::move(*token)});
      }
      return std::unexpected(peek_error("expected value"));
  }
}

std::expected<void, JsonError> JsonReader::skip_value(int depth) {
  // Reads a whole value and drops it, passing on only its error.
  auto value = read_value(depth);
  if (!value) return std::unexpected(value.error());
  return {};
}

std::expected<void, JsonError> JsonReader::finish() {
  // Anything other than white space after the value is an error.
  if (peek_past_white_space()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

std::expected<JsonValue, JsonError> parse_json_value(std::string_view text, const ValueRules& rules) {
  JsonReader reader(text);
  auto value = reader.read_value(rules);
  if (!value) return value;
  // A valid value followed by more text still fails, so "1 2" is refused.
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return value;
}

namespace {

// Compact output has no white space. Pretty output puts each element or member on its own line,
// indented by two spaces per level, with ": " after keys. Empty containers print as "[]" and "{}"
// without a newline.
void write_value(std::string& out, const JsonValue& value, int indent, bool pretty) {
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  std::visit(
      [&](const auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += item ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          // Prints the stored token, so a number's digits come out exactly as they were read.
          out += item.token;
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, item);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < item.size(); ++i) {
            if (i > 0) out += ',';
            newline(indent + 1);
            write_value(out, item[i], indent + 1, pretty);
          }
          if (!item.empty()) newline(indent);
          out += ']';
        } else {
          out += '{';
          bool first = true;
          // Members come out in the iteration order of the JsonObject, not in the order the text
          // gave them.
          for (const auto& [key, member] : item) {
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            append_json_string(out, key);
            out += pretty ? ": " : ":";
            write_value(out, member, indent + 1, pretty);
          }
          if (!item.empty()) newline(indent);
          out += '}';
        }
      },
      value.storage());
}

}  // namespace

void append_compact(std::string& out, const JsonValue& value) { write_value(out, value, 0, false); }

std::string write_compact(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string write_pretty(const JsonValue& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

}  // namespace tovrel::json
