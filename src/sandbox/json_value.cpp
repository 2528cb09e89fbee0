#include "sandbox/json_value.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/unicode.hpp"

namespace tovrel::sandbox {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<JsonValue, std::string> document() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (position_ < text_.size()) {
      ++position_;
      return fail("trailing characters");
    }
    return value;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(position_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", what, line, end - line_start));
  }

  void skip_space() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++position_;
    }
  }

  std::expected<JsonValue, std::string> parse_value(std::size_t depth) {
    skip_space();
    if (position_ >= text_.size()) return fail("EOF while parsing a value");
    const char c = text_[position_];
    switch (c) {
      case '{':
      case '[':
        if (depth + 1 > json_max_depth) {
          ++position_;
          return fail("recursion limit exceeded");
        }
        return c == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
      case '"': {
        auto text = parse_string();
        if (!text) return std::unexpected(std::move(text.error()));
        return JsonValue{std::move(*text)};
      }
      case 't': return parse_literal("true", JsonValue{true});
      case 'f': return parse_literal("false", JsonValue{false});
      case 'n': return parse_literal("null", JsonValue{nullptr});
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        ++position_;
        return fail("expected value");
    }
  }

  std::expected<JsonValue, std::string> parse_literal(std::string_view word, JsonValue value) {
    for (char expected : word) {
      if (position_ >= text_.size()) return fail("EOF while parsing a value");
      if (text_[position_++] != expected) return fail("expected ident");
    }
    return value;
  }

  bool digit_at(std::size_t at) const { return at < text_.size() && text_[at] >= '0' && text_[at] <= '9'; }

  std::expected<JsonValue, std::string> parse_number() {
    const std::size_t start = position_;
    if (text_[position_] == '-') ++position_;
    if (!digit_at(position_)) {
      if (position_ < text_.size()) ++position_;
      return fail(position_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
    }
    if (text_[position_] == '0') {
      ++position_;
    } else {
      while (digit_at(position_)) ++position_;
    }
    if (position_ < text_.size() && text_[position_] == '.') {
      ++position_;
      if (!digit_at(position_)) {
        if (position_ < text_.size()) ++position_;
        return fail("invalid number");
      }
      while (digit_at(position_)) ++position_;
    }
    if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
      ++position_;
      if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) ++position_;
      if (!digit_at(position_)) {
        if (position_ < text_.size()) ++position_;
        return fail("invalid number");
      }
      while (digit_at(position_)) ++position_;
    }
    return JsonValue{JsonNumber{std::string(text_.substr(start, position_ - start))}};
  }

  std::optional<unsigned> hex4() {
    if (text_.size() - position_ < 4) {
      position_ = text_.size();
      return std::nullopt;
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[position_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  std::expected<std::string, std::string> parse_string() {
    ++position_;  // the opening quote
    std::string out;
    for (;;) {
      if (position_ >= text_.size()) return fail("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(text_[position_]);
      if (c == '"') {
        ++position_;
        return out;
      }
      if (c < 0x20) {
        ++position_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        const unicode::DecodedCodePoint decoded = unicode::decode_utf8(text_, position_);
        position_ += decoded.length;
        if (!decoded.valid) return fail("invalid unicode code point");
        out.append(text_.substr(position_ - decoded.length, decoded.length));
        continue;
      }
      ++position_;
      if (position_ >= text_.size()) return fail("EOF while parsing a string");
      const char escape = text_[position_++];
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
          auto unit = hex4();
          if (!unit) return fail("invalid escape");
          char32_t code_point = *unit;
          if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (text_.substr(position_, 2) != "\\u") {
              position_ = std::min(position_ + 1, text_.size());
              return fail("unexpected end of hex escape");
            }
            position_ += 2;
            auto low = hex4();
            if (!low) return fail("invalid escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
          }
          unicode::append_utf8(out, code_point);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::expected<JsonValue, std::string> parse_array(std::size_t depth) {
    ++position_;
    JsonArray items;
    skip_space();
    if (position_ < text_.size() && text_[position_] == ']') {
      ++position_;
      return JsonValue{std::move(items)};
    }
    for (;;) {
      auto item = parse_value(depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_space();
      if (position_ >= text_.size()) return fail("EOF while parsing a list");
      const char c = text_[position_++];
      if (c == ']') return JsonValue{std::move(items)};
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  std::expected<JsonValue, std::string> parse_object(std::size_t depth) {
    ++position_;
    JsonObject members;
    skip_space();
    if (position_ < text_.size() && text_[position_] == '}') {
      ++position_;
      return JsonValue{std::move(members)};
    }
    for (;;) {
      skip_space();
      if (position_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[position_] != '"') {
        ++position_;
        return fail("key must be a string");
      }
      auto key = parse_string();
      if (!key) return std::unexpected(std::move(key.error()));
      skip_space();
      if (position_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[position_++] != ':') return fail("expected `:`");
      auto member = parse_value(depth);
      if (!member) return member;
      members.insert_or_assign(std::move(*key), std::move(*member));
      skip_space();
      if (position_ >= text_.size()) return fail("EOF while parsing an object");
      const char c = text_[position_++];
      if (c == '}') return JsonValue{std::move(members)};
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) { return Reader(text).document(); }

void append_json(std::string& out, const JsonValue& value) {
  std::visit(
      [&](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += held ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          out += held.token;
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, held);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < held.size(); ++i) {
            if (i) out += ',';
            append_json(out, held[i]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [key, member] : held) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_json(out, member);
          }
          out += '}';
        }
      },
      value.value);
}

}  // namespace tovrel::sandbox
