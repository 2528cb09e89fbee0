/*
 * Tests parse_json and append_json: a document is parsed into a JsonValue and written back
 * compactly, and each parse error gives a message with a line and column. round_trip fails the
 * test on a parse error and returns whatever append_json wrote.
 */
#include <gtest/gtest.h>

#include "sandbox/json_value.hpp"

namespace tovrel::sandbox {
namespace {

std::string round_trip(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error());
  std::string out;
  if (value) append_json(out, *value);
  return out;
}

TEST(JsonValueTest, KeepsNumberTokensSortsKeysAndKeepsTheLastDuplicate) {
  // Numbers keep their source text, so 1e400, a value past 64 bits, -0 and 2.50 come back
  // unchanged. Object keys are sorted, and the later "b" replaces the earlier one.
  EXPECT_EQ(round_trip(R"( {"b": 1e400, "a": [18446744073709551617, -0, 2.50], "b": {"z": null, "y": true}} )"),
            R"({"a":[18446744073709551617,-0,2.50],"b":{"y":true,"z":null}})");
  // Escapes are decoded and written back minimally: the quote, tab and control characters stay
  // escaped, while the slash and non-ASCII text are written literally.
  EXPECT_EQ(round_trip(R"("tab\tquote\" slash\/ \u00e9\ud83d\ude00 \u0001")"), "\"tab\\tquote\\\" slash/ é😀 \\u0001\"");
}

TEST(JsonValueTest, RefusesBadDocumentsWithTheirPlace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1}\n x", "trailing characters at line 2 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-0.5e", "invalid number at line 1 column 6"},
      {"[00]", "expected `,` or `]` at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& [text, message] : cases) {
    auto value = parse_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), message) << text;
  }
  // A nesting depth of 128 is allowed and 129 fails, with the column at the 129th bracket.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_EQ(parse_json(std::string(129, '[') + std::string(129, ']')).error(), "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace tovrel::sandbox
