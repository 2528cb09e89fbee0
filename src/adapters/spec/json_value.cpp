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
  return false;
}

GatheredObject gather_members(const JsonValue& object) {
  GatheredObject gathered;
  for (const auto& [key, value] : object.members) gathered[key] = &value;
  return gathered;
}

const std::string* first_repeated_key(const JsonValue& object) {
  // Objects inside records are small: a quadratic scan allocates nothing.
  for (std::size_t i = 1; i < object.members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (object.members[i].first == object.members[j].first) return &object.members[i].first;
    }
  }
  return nullptr;
}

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

std::string expected_names(std::initializer_list<std::string_view> names) {
  std::string out;
  if (names.size() == 0) return "nothing";
  if (names.size() == 1) return "`" + std::string(*names.begin()) + "`";
  if (names.size() == 2) {
    return "`" + std::string(*names.begin()) + "` or `" + std::string(*(names.begin() + 1)) + "`";
  }
  out = "one of ";
  bool first = true;
  for (auto name : names) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    out += name;
    out += '`';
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

std::string JsonSyntaxError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonSyntaxError JsonReader::error_at(std::size_t position, std::string message) const {
  JsonSyntaxError error;
  error.message = std::move(message);
  position = std::min(position, text_.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < position; ++i) {
    if (text_[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = position - line_start;
  return error;
}

JsonSyntaxError JsonReader::error_here(std::string message) const { return error_at(pos_, std::move(message)); }

void JsonReader::skip_whitespace() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

char JsonReader::peek() {
  skip_whitespace();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

std::expected<void, JsonSyntaxError> JsonReader::enter() {
  if (++depth_ > json_nesting_limit) return std::unexpected(error_at(pos_ + 1, "recursion limit exceeded"));
  return {};
}

std::expected<JsonValue, JsonSyntaxError> JsonReader::read_value() {
  JsonValue value;
  if (auto parsed = parse_into(value); !parsed) return std::unexpected(std::move(parsed.error()));
  return value;
}

std::expected<void, JsonSyntaxError> JsonReader::parse_literal(std::string_view word, JsonValue& out) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_] != expected) return std::unexpected(error_at(pos_ + 1, "expected ident"));
    ++pos_;
  }
  if (word == "null") {
    out.kind = JsonValue::Kind::Null;
  } else {
    out.kind = JsonValue::Kind::Bool;
    out.boolean = word == "true";
  }
  return {};
}

std::expected<void, JsonSyntaxError> JsonReader::parse_into(JsonValue& out) {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      return parse_literal("null", out);
    case 't':
      return parse_literal("true", out);
    case 'f':
      return parse_literal("false", out);
    case '"':
      out.kind = JsonValue::Kind::String;
      return parse_string(out.text);
    case '[': {
      if (auto entered = enter(); !entered) return entered;
      ++pos_;
      out.kind = JsonValue::Kind::Array;
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return {};
      }
      while (true) {
        out.items.emplace_back();
        if (auto item = parse_into(out.items.back()); !item) return item;
        skip_whitespace();
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a list"));
        if (text_[pos_] == ',') {
          ++pos_;
          skip_whitespace();
          if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
          continue;
        }
        if (text_[pos_] == ']') {
          ++pos_;
          --depth_;
          return {};
        }
        return std::unexpected(error_at(pos_ + 1, "expected `,` or `]`"));
      }
    }
    case '{': {
      if (auto entered = enter(); !entered) return entered;
      ++pos_;
      out.kind = JsonValue::Kind::Object;
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return {};
      }
      while (true) {
        skip_whitespace();
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
        if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, "key must be a string"));
        out.members.emplace_back();
        if (auto key = parse_string(out.members.back().first); !key) return key;
        skip_whitespace();
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
        if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, "expected `:`"));
        ++pos_;
        if (auto member = parse_into(out.members.back().second); !member) return member;
        skip_whitespace();
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
        if (text_[pos_] == ',') {
          ++pos_;
          skip_whitespace();
          if (pos_ < text_.size() && text_[pos_] == '}') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
          continue;
        }
        if (text_[pos_] == '}') {
          ++pos_;
          --depth_;
          return {};
        }
        return std::unexpected(error_at(pos_ + 1, "expected `,` or `}`"));
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
      return std::unexpected(error_at(pos_ + 1, "expected value"));
  }
}

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<void, JsonSyntaxError> JsonReader::parse_string(std::string& out) {
  ++pos_;  // the opening quote
  auto read_hex4 = [&](std::uint32_t& unit) -> std::expected<void, JsonSyntaxError> {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
      const int digit = hex_digit(text_[pos_]);
      if (digit < 0) return std::unexpected(error_at(pos_ + 1, "invalid escape"));
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return {};
  };
  while (true) {
    // Copy the plain run up to the next byte that needs a look.
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + run_start, pos_ - run_start);
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      ++pos_;
      return {};
    }
    if (byte < 0x20) {
      return std::unexpected(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (byte >= 0x80) {
      const auto decoded = unicode::decode_utf8(text_, pos_);
      if (!decoded.valid) return std::unexpected(error_at(pos_ + 1, "invalid unicode code point"));
      out.append(text_.data() + pos_, decoded.length);
      pos_ += decoded.length;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (auto hex = read_hex4(unit); !hex) return hex;
        char32_t code_point = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          std::uint32_t low = 0;
          if (auto hex = read_hex4(low); !hex) return hex;
          if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
          code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        unicode::append_utf8(out, code_point);
        break;
      }
      default:
        return std::unexpected(error_here("invalid escape"));
    }
  }
}

std::expected<void, JsonSyntaxError> JsonReader::parse_number(JsonValue& out) {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const std::string_view int_digits = text_.substr(int_start, pos_ - int_start);
  std::string_view frac_digits;
  bool fraction = false;
  long long exponent = 0;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    const std::size_t frac_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == frac_start) {
      if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_at(pos_ + 1, "invalid number"));
    }
    frac_digits = text_.substr(frac_start, pos_ - frac_start);
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    fraction = true;
    ++pos_;
    bool exponent_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exponent_negative = text_[pos_] == '-';
      ++pos_;
    }
    const std::size_t exp_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      if (exponent < 1000000000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == exp_start) {
      if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_at(pos_ + 1, "invalid number"));
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (!fraction) {
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        out.kind = JsonValue::Kind::Unsigned;
        out.unsigned_value = magnitude;
        return {};
      }
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= most_negative) {
        out.kind = JsonValue::Kind::Negative;
        out.negative_value = magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude);
        return {};
      }
    }
    // "-0" and integers beyond the 64-bit ranges are fractions.
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: far below the smallest subnormal reads as zero, far above the
    // largest finite value is refused. The decimal exponent of the leading digit decides.
    long long leading = exponent;
    if (int_digits != "0") {
      leading += static_cast<long long>(int_digits.size()) - 1;
    } else {
      const auto first_nonzero = frac_digits.find_first_not_of('0');
      leading -= static_cast<long long>(first_nonzero == std::string_view::npos ? 0 : first_nonzero) + 1;
    }
    if (leading > 0) return std::unexpected(error_here("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(value)) {
    return std::unexpected(error_here("number out of range"));
  }
  out.kind = JsonValue::Kind::Fraction;
  out.fraction = value;
  return {};
}

std::expected<void, JsonSyntaxError> JsonReader::begin_object() {
  if (auto entered = enter(); !entered) return entered;
  ++pos_;
  open_.push_back({'}', true});
  return {};
}

std::expected<void, JsonSyntaxError> JsonReader::begin_array() {
  if (auto entered = enter(); !entered) return entered;
  ++pos_;
  open_.push_back({']', true});
  return {};
}

std::expected<bool, JsonSyntaxError> JsonReader::next_key(std::string& key) {
  skip_whitespace();
  Container& container = open_.back();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
  if (container.first) {
    container.first = false;
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      open_.pop_back();
      return false;
    }
  } else {
    if (text_[pos_] == '}') {
      ++pos_;
      --depth_;
      open_.pop_back();
      return false;
    }
    if (text_[pos_] != ',') return std::unexpected(error_at(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
    if (text_[pos_] == '}') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
  }
  if (text_[pos_] != '"') return std::unexpected(error_at(pos_ + 1, "key must be a string"));
  key.clear();
  if (auto parsed = parse_string(key); !parsed) return std::unexpected(std::move(parsed.error()));
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at(pos_ + 1, "expected `:`"));
  ++pos_;
  return true;
}

std::expected<bool, JsonSyntaxError> JsonReader::next_item() {
  skip_whitespace();
  Container& container = open_.back();
  if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a list"));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    open_.pop_back();
    return false;
  }
  if (container.first) {
    container.first = false;
    return true;
  }
  if (text_[pos_] != ',') return std::unexpected(error_at(pos_ + 1, "expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error_at(pos_ + 1, "trailing comma"));
  return true;
}

std::expected<void, JsonSyntaxError> JsonReader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return std::unexpected(error_at(pos_ + 1, "trailing characters"));
  return {};
}

std::expected<JsonValue, JsonSyntaxError> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return value;
}

// ---- Writing ------------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out.push_back('"');
}

void append_json_number(std::string& out, double value) { out += format_json_number(value); }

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
      for (std::size_t i = 1; i < value.members.size() && ordered; ++i) {
        ordered = value.members[i - 1].first < value.members[i].first;
      }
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
