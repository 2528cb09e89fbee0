/*
 * Implements the adapter JSON value: its equality, the standard error texts, a pull reader over
 * the base lexer, and a compact writer. JsonReader either builds whole values recursively through
 * parse_into, or lets a caller walk an object or array member by member through
 * begin_object/next_key and begin_array/next_item. Both styles share depth_, so the nesting limit
 * counts containers opened either way, and open_ holds only the containers being walked member by
 * member. parse_number decides whether a number is Unsigned, Negative or Fraction from its text
 * and range. The writer emits object members unchanged when their keys already ascend strictly,
 * and otherwise through gather_members.
 */
#include "adapters/spec/json_value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/float_text.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

JsonValue JsonValue::null() { return {}; }

JsonValue JsonValue::string(std::string text) {
  JsonValue value;
  value.kind = Kind::String;
  value.text = std::move(text);
  return value;
}

JsonValue JsonValue::object(std::vector<JsonMember> members) {
  JsonValue value;
  value.kind = Kind::Object;
  value.members = std::move(members);
  return value;
}

// Non-number kinds give 0.0. A large Unsigned is rounded by the conversion, so 9007199254740993
// reads back as 9007199254740992.0.
double JsonValue::as_double() const noexcept {
  switch (kind) {
    case Kind::Unsigned:
      return static_cast<double>(unsigned_value);
    case Kind::Negative:
      return static_cast<double>(negative_value);
    case Kind::Fraction:
      return fraction;
    default:
      return 0.0;
  }
}

// Kinds must match first, so the integer 1 and the fraction 1.0 are unequal, and only the field of
// that kind is compared. Objects compare member lists in document order, repeats included, so
// {"a":1,"b":2} and {"b":2,"a":1} differ.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.boolean == b.boolean;
    case JsonValue::Kind::Unsigned:
      return a.unsigned_value == b.unsigned_value;
    case JsonValue::Kind::Negative:
      return a.negative_value == b.negative_value;
    case JsonValue::Kind::Fraction:
      // Bit equality, so that -0.0 and 0.0 stay apart as the writer keeps them apart.
      return std::signbit(a.fraction) == std::signbit(b.fraction) &&
             (a.fraction == b.fraction || (std::isnan(a.fraction) && std::isnan(b.fraction)));
    case JsonValue::Kind::String:
      return a.text == b.text;
    case JsonValue::Kind::Array:
      return a.items == b.items;
    case JsonValue::Kind::Object:
      return a.members == b.members;
  }
  // Reached only for a kind value outside the enumeration.
  return false;
}

// A later member overwrites an earlier one with the same key. For members b:1, a:2, b:3 the map
// holds a→2 and b→3. The object must outlive the map, because both keys and values point into it.
GatheredObject gather_members(const JsonValue& object) {
  GatheredObject gathered;
  for (const auto& [key, value] : object.members) gathered[key] = &value;
  return gathered;
}

// Returns the later occurrence, so for keys a, b, a it points at the third member. Returns null
// for an empty object or unique keys.
const std::string* first_repeated_key(const JsonValue& object) {
  // Objects inside records are small: a quadratic scan allocates nothing.
  for (std::size_t i = 1; i < object.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (object.members[i].first == object.members[j].first) return &object.members[i].first;
    }
  }
  return nullptr;
}

// The text is built from the field that matches the kind. A Negative keeps its sign through the
// signed to_string, and a string is quoted with unicode::quoted.
std::string describe_found(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case JsonValue::Kind::Negative:
      return "integer `" + std::to_string(value.negative_value) + "`";
    case JsonValue::Kind::Fraction:
      return "floating point `" + format_shortest_with_point(value.fraction) + "`";
    case JsonValue::Kind::String:
      return "string " + unicode::quoted(value.text);
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& found, std::string_view expected) {
  std::string out = "invalid type: " + describe_found(found) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

// Zero names give "nothing" and one name gives "`a`". Two names are joined with " or ", and three
// or more get the "one of " prefix with commas.
std::string expected_names(std::initializer_list<std::string_view> names) {
  if (names.size() == 0) return "nothing";
  auto quoted_name = [](std::string& out, std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  std::string out;
  if (names.size() == 2) {
    quoted_name(out, *names.begin());
    out += " or ";
    quoted_name(out, *(names.begin() + 1));
    return out;
  }
  if (names.size() > 2) out = "one of ";
  bool first = true;
  for (auto name : names) {
    if (!first) out += ", ";
    first = false;
    quoted_name(out, name);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> expected) {
  return "unknown field `" + std::string(key) + "`, expected " + expected_names(expected);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  return "unknown variant `" + std::string(name) + "`, expected " + expected_names(expected);
}

// ---- Reading ------------------------------------------------------------------------------

JsonSyntaxError JsonReader::error_here(std::string message) const { return lexer_.error(std::move(message)); }

char JsonReader::peek() { return lexer_.peek_past_white_space().value_or('\0'); }

// depth_ is raised before the test, so the 129th nested bracket fails. peek_error runs before
// advance, so that failure points at the bracket itself.
std::expected<void, JsonSyntaxError> JsonReader::enter() {
  if (++depth_ > json_nesting_limit) return std::unexpected(lexer_.peek_error("recursion limit exceeded"));
  lexer_.advance();
  return {};
}

std::expected<JsonValue, JsonSyntaxError> JsonReader::read_value() {
  JsonValue value;
  if (auto parsed = parse_into(value); !parsed) return std::unexpected(std::move(parsed.error()));
  return value;
}

// The switch in parse_into has already matched the first letter. advance skips it, and read_ident
// must then find the rest of the word. The rest alone picks the value: "ull" is null, "rue" is
// true, and "alse" is false.
std::expected<void, JsonSyntaxError> JsonReader::parse_literal(std::string_view rest, JsonValue& out) {
  lexer_.advance();
  if (auto read = lexer_.read_ident(rest); !read) return read;
  if (rest == "ull") {
    out.kind = JsonValue::Kind::Null;
  } else {
    out.kind = JsonValue::Kind::Bool;
    out.boolean = rest == "rue";
  }
  return {};
}

// True means the close bracket was consumed and depth_ lowered. False means a comma was consumed
// and another item must follow. A close bracket right after the comma, as in [1,] or {"a":1,},
// fails as "trailing comma" at that bracket.
std::expected<bool, JsonSyntaxError> JsonReader::after_item(char close) {
  const auto next = lexer_.peek_past_white_space();
  if (!next) {
    return std::unexpected(lexer_.peek_error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
  }
  if (*next == close) {
    lexer_.advance();
    --depth_;
    return true;
  }
  if (*next != ',') {
    return std::unexpected(lexer_.peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
  }
  lexer_.advance();
  const auto after = lexer_.peek_past_white_space();
  if (after && *after == close) return std::unexpected(lexer_.peek_error("trailing comma"));
  return false;
}

// Dispatches on the first byte after whitespace. On failure, out is left holding whatever was
// built before the error.
std::expected<void, JsonSyntaxError> JsonReader::parse_into(JsonValue& out) {
  const auto next = lexer_.peek_past_white_space();
  if (!next) return std::unexpected(lexer_.peek_error("EOF while parsing a value"));
  switch (*next) {
    case 'n':
      return parse_literal("ull", out);
    case 't':
      return parse_literal("rue", out);
    case 'f':
      return parse_literal("alse", out);
    case '"': {
      auto text = lexer_.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      out.kind = JsonValue::Kind::String;
      out.text = std::move(*text);
      return {};
    }
    case '[': {
      if (auto entered = enter(); !entered) return entered;
      out.kind = JsonValue::Kind::Array;
      const auto first = lexer_.peek_past_white_space();
      // An empty container never reaches after_item, so it must lower depth_ here itself.
      if (first && *first == ']') {
        lexer_.advance();
        --depth_;
        return {};
      }
      while (true) {
        // The item is added first so the value is parsed straight into the vector.
        out.items.emplace_back();
        if (auto item = parse_into(out.items.back()); !item) return item;
        auto closed = after_item(']');
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed) return {};
      }
    }
    case '{': {
      if (auto entered = enter(); !entered) return entered;
      out.kind = JsonValue::Kind::Object;
      const auto first = lexer_.peek_past_white_space();
      if (first && *first == '}') {
        lexer_.advance();
        --depth_;
        return {};
      }
      while (true) {
        const auto quote = lexer_.peek_past_white_space();
        if (!quote) return std::unexpected(lexer_.peek_error("EOF while parsing an object"));
        if (*quote != '"') return std::unexpected(lexer_.peek_error("key must be a string"));
        auto key = lexer_.read_string();
        if (!key) return std::unexpected(std::move(key.error()));
        const auto colon = lexer_.peek_past_white_space();
        if (!colon) return std::unexpected(lexer_.peek_error("EOF while parsing an object"));
        if (*colon != ':') return std::unexpected(lexer_.peek_error("expected `:`"));
        lexer_.advance();
        // Every member is appended, so repeated keys are kept in document order rather than
        // merged.
        out.members.emplace_back(std::move(*key), JsonValue{});
        if (auto member = parse_into(out.members.back().second); !member) return member;
        auto closed = after_item('}');
        if (!closed) return std::unexpected(std::move(closed.error()));
        if (*closed) return {};
      }
    }
    default:
      // Anything else, such as a leading '+' or '.', is refused at its own position.
      if (*next == '-' || (*next >= '0' && *next <= '9')) return parse_number(out);
      return std::unexpected(lexer_.peek_error("expected value"));
  }
}

// Text with no '.', 'e' or 'E' is tried first as a 64-bit integer. Text that is not an integer, or
// that does not fit, falls through to a binary64 Fraction.
std::expected<void, JsonSyntaxError> JsonReader::parse_number(JsonValue& out) {
  auto read = lexer_.read_number_token();
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string_view token = *read;
  const bool negative = token.front() == '-';
  const std::string_view digits = negative ? token.substr(1) : token;
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        out.kind = JsonValue::Kind::Unsigned;
        out.unsigned_value = magnitude;
        return {};
      }
      // A magnitude of exactly 2^63 cannot be negated as int64, so it maps straight to the
      // minimum. "-9223372036854775808" is Negative, while "-9223372036854775809" falls through to
      // the Fraction -9.223372036854776e18.
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      // A magnitude of 0 ("-0") is excluded here so that it becomes the Fraction -0.0.
      if (magnitude != 0 && magnitude <= most_negative) {
        out.kind = JsonValue::Kind::Negative;
        out.negative_value = magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
        return {};
      }
    }
    // "-0" and integers beyond the 64-bit ranges are fractions.
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Only out-of-range results take this path. They become a signed zero when the leading digit's
  // decimal exponent is 0 or below, and are refused when it is above 0.
  if (ec == std::errc::result_out_of_range) {
    // Far below the smallest subnormal reads as zero; far above the largest finite value is
    // refused. The decimal exponent of the leading digit decides which.
    const auto exponent_at = digits.find_first_of("eE");
    const std::string_view mantissa = digits.substr(0, exponent_at);
    long long leading = 0;
    if (exponent_at != std::string_view::npos) {
      std::string_view exponent = digits.substr(exponent_at + 1);
      const bool exponent_negative = !exponent.empty() && exponent.front() == '-';
      if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
      // The exponent's digits are capped at 1000000000 so that a very long exponent cannot
      // overflow the sum.
      for (char c : exponent) leading = std::min<long long>(leading * 10 + (c - '0'), 1000000000);
      if (exponent_negative) leading = -leading;
    }
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    // Worked example: "1e400" gives 400 + 0 = 400 and is refused. "123e-400" gives -400 + 2 = -398
    // and becomes 0.0. "0.001e-320" gives -320 - 3 = -323 and also becomes 0.0.
    if (whole != "0") {
      leading += static_cast<long long>(whole.size()) - 1;
    } else {
      const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
      const auto first_nonzero = fraction.find_first_not_of('0');
      leading -= static_cast<long long>(first_nonzero == std::string_view::npos ? 0 : first_nonzero) + 1;
    }
    if (leading > 0) return std::unexpected(lexer_.error("number out of range"));
    // The sign is kept, so "-1e-400" reads as -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(value)) {
    return std::unexpected(lexer_.error("number out of range"));
  }
  out.kind = JsonValue::Kind::Fraction;
  out.fraction = value;
  return {};
}

// The Container starts with first set, so the first next_key does not expect a comma.
std::expected<void, JsonSyntaxError> JsonReader::begin_object() {
  if (auto entered = enter(); !entered) return entered;
  open_.push_back({'}', true});
  return {};
}

std::expected<void, JsonSyntaxError> JsonReader::begin_array() {
  if (auto entered = enter(); !entered) return entered;
  open_.push_back({']', true});
  return {};
}

// Must follow begin_object, which leaves that object on top of open_. After a true result the
// caller must consume the member's value before calling again. Otherwise after_item meets the
// value's first byte and fails with "expected `,` or `}`". Repeated keys are passed through
// unchanged.
std::expected<bool, JsonSyntaxError> JsonReader::next_key(std::string& key) {
  Container& container = open_.back();
  if (container.first) {
    container.first = false;
    const auto next = lexer_.peek_past_white_space();
    if (!next) return std::unexpected(lexer_.peek_error("EOF while parsing an object"));
    // An empty object, {}, ends on the first call, so depth_ is lowered here and not in
    // after_item.
    if (*next == '}') {
      lexer_.advance();
      --depth_;
      open_.pop_back();
      return false;
    }
  } else {
    auto closed = after_item('}');
    if (!closed) return std::unexpected(std::move(closed.error()));
    // after_item has already lowered depth_, so only the Container is popped.
    if (*closed) {
      open_.pop_back();
      return false;
    }
  }
  const auto quote = lexer_.peek_past_white_space();
  if (!quote) return std::unexpected(lexer_.peek_error("EOF while parsing an object"));
  if (*quote != '"') return std::unexpected(lexer_.peek_error("key must be a string"));
  auto text = lexer_.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  key = std::move(*text);
  const auto colon = lexer_.peek_past_white_space();
  if (!colon) return std::unexpected(lexer_.peek_error("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(lexer_.peek_error("expected `:`"));
  lexer_.advance();
  return true;
}

// On the first call an item that is present is left unconsumed for the caller to read. On later
// calls the comma before the next item is consumed first.
std::expected<bool, JsonSyntaxError> JsonReader::next_item() {
  Container& container = open_.back();
  if (container.first) {
    container.first = false;
    const auto next = lexer_.peek_past_white_space();
    if (!next) return std::unexpected(lexer_.peek_error("EOF while parsing a list"));
    if (*next == ']') {
      lexer_.advance();
      --depth_;
      open_.pop_back();
      return false;
    }
    return true;
  }
  auto closed = after_item(']');
  if (!closed) return std::unexpected(std::move(closed.error()));
  if (*closed) {
    open_.pop_back();
    return false;
  }
  return true;
}

std::expected<void, JsonSyntaxError> JsonReader::finish() { return lexer_.finish(); }

// finish refuses anything but whitespace after the value, so "1 2" fails at the 2.
std::expected<JsonValue, JsonSyntaxError> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return value;
}

// ---- Writing ------------------------------------------------------------------------------

void append_json_number(std::string& out, double value) { out += format_json_number(value); }

// Nested arrays and objects are written by recursion. Fractions go through format_json_number.
void append_json_value(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += value.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::Unsigned:
      out += std::to_string(value.unsigned_value);
      return;
    case JsonValue::Kind::Negative:
      out += std::to_string(value.negative_value);
      return;
    case JsonValue::Kind::Fraction:
      append_json_number(out, value.fraction);
      return;
    case JsonValue::Kind::String:
      append_json_string(out, value.text);
      return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.items) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Objects that are already in strict key order (normal forms, most producers) need
      // no gathering.
      bool ordered = true;
      // The test is strict, so a repeated key breaks the order. Keys a, b, a therefore go through
      // gather_members and are written as a (its last value) then b.
      for (std::size_t i = 1; i < value.members.size() && ordered; ++i) {
        ordered = value.members[i - 1].first < value.members[i].first;
      }
      // std::string's < uses the same byte-wise order as the map in gather_members, so both paths
      // write ordered keys identically.
      if (ordered) {
        for (const auto& [key, member] : value.members) {
          if (!first) out.push_back(',');
          first = false;
          append_json_string(out, key);
          out.push_back(':');
          append_json_value(out, member);
        }
        out.push_back('}');
        return;
      }
      for (const auto& [key, member] : gather_members(value)) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json_value(out, *member);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write_json(const JsonValue& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

}  // namespace tovrel::adapters
