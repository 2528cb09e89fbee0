// The texts and positions of the generic and typed JSON readers, which share one tokenizer
// and one way of walking objects and arrays.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "base/typed_json.hpp"

namespace tovrel::json {
namespace {

using Case = std::pair<std::string_view, std::string_view>;

TEST(JsonReaderTest, GenericValuesFailWithTheirPlace) {
  // The column counts the characters read on that line up to and including the one that failed, so
  // "[1 2]" fails at 4 on the 2, EOF errors point at the last character, and the empty text gives
  // 0; the multi-line row restarts counting after each newline.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[01]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{\"a\":[1,{\"b\":]}}", "expected value at line 1 column 14"},
      {"\n  [true,\n   fals]", "expected ident at line 3 column 8"},
      {"{\"a\":1,\"a\":2} ", "ok {\"a\":2}"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_json_value(text);
    // Successes are turned into text as well, so one table compares both kinds of outcome; the
    // last row shows the generic reader keeps the later value of a repeated key and allows
    // trailing white space.
    EXPECT_EQ(value ? "ok " + write_compact(*value) : value.error().to_string(), expected) << text;
  }
}

// The third member set to true makes name required: a record without it fails with missing field,
// while n, tags and on may be absent.
constexpr FieldSpec kItemFields[] = {
    {"name", FieldKind::text, true}, {"n", FieldKind::u64}, {"tags", FieldKind::text_list}, {"on", FieldKind::boolean}};
// kItem ties the record name to its field table for both decode_record and decode_record_map.
constexpr RecordSpec kItem{"Item", kItemFields};

TEST(JsonReaderTest, TypedRecordsAndMapsFailWithTheirPlace) {
  // A record is read from an object or from an array whose items fill the fields in declared
  // order, as the ["x",1,["t"],true] row shows. Unlike the generic reader, a repeated field is
  // refused at the end of the repeated key (column 18), a missing field is reported after the
  // closing brace, and the value of an unknown field such as skip is still parsed, so an error
  // inside it is reported.
  const Case records[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"name\"", "EOF while parsing an object at line 1 column 7"},
      {"{\"name\":\"x\",", "EOF while parsing a value at line 1 column 12"},
      {"{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
      {"{\"name\":\"x\" \"n\":1}", "expected `,` or `}` at line 1 column 13"},
      {"{\"name\":\"x\",\"name\":", "duplicate field `name` at line 1 column 18"},
      {"{\"n\":1}", "missing field `name` at line 1 column 7"},
      {"[\"x\",1,]", "trailing comma at line 1 column 8"},
      {"[\"x\" 1]", "expected `,` or `]` at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[\"x\"", "EOF while parsing a list at line 1 column 4"},
      {"{\"name\":\"x\",\"tags\":[\"a\",]}", "trailing comma at line 1 column 25"},
      {"{\"name\":\"x\",\"tags\":[\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 25"},
      {"{\"name\":\"x\",\"tags\":[\"a\"", "EOF while parsing a list at line 1 column 23"},
      {"{\"name\":\"x\",\"skip\":[1,{\"q\":}]}", "expected value at line 1 column 28"},
      {"[\"x\",1,[\"t\"],true]", "ok"},
      {"{5:1}", "key must be a string at line 1 column 2"},
  };
  for (const auto& [text, expected] : records) {
    auto record = decode_record(text, kItem);
    EXPECT_EQ(record ? std::string("ok") : record.error().to_string(), expected) << text;
  }
  // A map reads an object whose values are records; here a repeated key is not refused and leaves
  // a single entry, so the last row expects ok 1.
  const Case maps[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"p\":{\"name\":\"x\"},", "EOF while parsing a value at line 1 column 18"},
      {"{\"p\":{\"name\":\"x\"},}", "trailing comma at line 1 column 19"},
      {"{\"p\" {}}", "expected `:` at line 1 column 6"},
      {"{\"p\":{\"name\":\"x\"} \"q\":{}}", "expected `,` or `}` at line 1 column 19"},
      {"{\"p\":{\"name\":\"x\"},\"p\":{\"name\":\"y\"}}", "ok 1"},
  };
  for (const auto& [text, expected] : maps) {
    auto map = decode_record_map(text, kItem);
    EXPECT_EQ(map ? "ok " + std::to_string(map->size()) : map.error().to_string(), expected) << text;
  }
}

}  // namespace
}  // namespace tovrel::json
