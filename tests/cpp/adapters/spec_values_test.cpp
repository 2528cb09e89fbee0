// The value types of the documents (counts, whole numbers, ranges, encodings, rotation
// literals) and the JSON reader underneath them.
#include <gtest/gtest.h>

#include <string>

#include "adapters/spec/spec.hpp"

namespace tovrel::adapters {
namespace {

// Parses the text, records a failed parse as a non-fatal failure tagged with the input, and
// returns a default JsonValue so the calling table loop keeps going.
JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue{};
}

// Turns a ReadResult into one string: "OK" on success, otherwise the error text. One EXPECT_EQ per
// table row can then check success and failure alike.
template <typename T>
std::string outcome(const ReadResult<T>& result) {
  return result ? "OK" : result.error();
}

TEST(JsonReader, NumberClassesAndWriterForms) {
  struct Case {
    const char* text;
    JsonValue::Kind kind;
    const char* written;
  };
  const Case cases[] = {
      {"5", JsonValue::Kind::Unsigned, "5"},
      {"18446744073709551615", JsonValue::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", JsonValue::Kind::Fraction, "1.8446744073709552e19"},
      {"-9223372036854775808", JsonValue::Kind::Negative, "-9223372036854775808"},
      {"-9223372036854775809", JsonValue::Kind::Fraction, "-9.223372036854776e18"},
      {"-0", JsonValue::Kind::Fraction, "-0.0"},
      {"3.0", JsonValue::Kind::Fraction, "3.0"},
      {"1e3", JsonValue::Kind::Fraction, "1000.0"},
      {"1E-7", JsonValue::Kind::Fraction, "1e-7"},
      {"1e-400", JsonValue::Kind::Fraction, "0.0"},
      {"\"a\\u00e9\\ud83d\\ude00\\n\\u0001\"", JsonValue::Kind::String, "\"a\xc3\xa9\xf0\x9f\x98\x80\\n\\u0001\""},
      {"{\"b\":1,\"a\":2,\"b\":3}", JsonValue::Kind::Object, "{\"a\":2,\"b\":3}"},
  };
  for (const auto& c : cases) {
    const JsonValue value = json(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(write_json(value), c.written) << c.text;
  }
}

// Positions count lines from 1 and point at the offending character. In "{\"a\":1,}" that is
// column 8, the closing brace. The empty input reports column 0, and "tru" is reported as EOF
// rather than as a bad literal.
TEST(JsonReader, MalformedTextIsRefusedWithItsPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"1e999", "number out of range at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().to_string(), c.error) << c.text;
  }
  // Nesting depth is capped: 128 nested arrays parse and 129 fail. That error is compared on
  // message alone, without a position.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  auto deep = parse_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(SpecValues, CountsWholeNumbersAndRanges) {
  struct Case {
    const char* text;
    std::string result;
  };
  // The upper bound 16777216 is inclusive. Integral fractions such as 3.0 and 1e2 are still
  // refused, and the error prints them as 3 and 100. A JSON string is a type error, never
  // converted.
  const Case uints[] = {
      {"16777216", "OK"},
      {"16777217", "must be a non-negative integer no larger than 16777216, got 16777217"},
      {"0", "OK"},
      {"-1", "must be a non-negative integer, got -1"},
      {"3.0", "must be a non-negative integer, got 3"},
      {"1e2", "must be a non-negative integer, got 100"},
      {"2.5", "must be a non-negative integer, got 2.5"},
      {"\"5\"", "invalid type: string \"5\", expected a non-negative integer"},
  };
  for (const auto& c : uints) EXPECT_EQ(outcome(read_spec_uint(json(c.text))), c.result) << c.text;
  // The signed reader refuses one past the signed 64-bit maximum and, like the unsigned one,
  // refuses the fraction 2.0.
  const Case ints[] = {
      {"9223372036854775808", "a whole number no larger than 9223372036854775807, got 9223372036854775808"},
      {"-5", "OK"},
      {"2.0", "a whole number, got 2"},
  };
  for (const auto& c : ints) EXPECT_EQ(outcome(read_spec_int(json(c.text))), c.result) << c.text;
  // Elements are checked in order, so 2147483648 (one past the 32-bit signed maximum) is reported
  // before the larger 9999999999. The lone -2147483648 below shows the lower bound is inclusive.
  EXPECT_EQ(outcome(read_frame_offsets(json("[0, -1, 2147483648, 9999999999]"))),
            "a frame offset must fit in 32 bits, got 2147483648");
  EXPECT_EQ(outcome(read_frame_offsets(json("[-2147483648]"))), "OK");
  EXPECT_EQ(outcome(read_spec_number(json("\"7\""))), "invalid type: string \"7\", expected a number");
  // Length is checked before element types. So [1, 2, "x"] reports length 3, while ["x", 2] with
  // the right length reports the element's type. min == max is allowed, null counts as an absent
  // range and is OK, and a map is a type error.
  const Case ranges[] = {
      {"[]", "range must be a pair of numbers [min, max], got 0"},
      {"[1]", "range must be a pair of numbers [min, max], got 1"},
      {"[1, 2, 3]", "range must be a pair of numbers [min, max], got 3"},
      {"[1, 2, \"x\"]", "range must be a pair of numbers [min, max], got 3"},
      {"[\"x\", 2]", "invalid type: string \"x\", expected a number"},
      {"[2, 1]", "range [min, max] must have min <= max, got [2, 1]"},
      {"[2.5, -1]", "range [min, max] must have min <= max, got [2.5, -1]"},
      {"[1, 1]", "OK"},
      {"[-1, 1e3]", "OK"},
      {"null", "OK"},
      {"{}", "invalid type: map, expected a range, a pair of numbers [min, max]"},
  };
  for (const auto& c : ranges) EXPECT_EQ(outcome(read_optional_range(json(c.text))), c.result) << c.text;
  // append_range writes both ends in floating form, so the integers 0 and 1 come out as 0.0 and
  // 1.0.
  std::string written;
  append_range(written, SpecRange{0, 1});
  EXPECT_EQ(written, "[0.0,1.0]");
}

TEST(SpecValues, EncodingsAndRotationLiterals) {
  struct Case {
    const char* text;
    std::string result;
  };
  // An empty list is refused, a bare integer is neither a name nor a list, and a non-string
  // element is reported by its own type.
  const Case preferences[] = {
      {"[]", "an encoding preference list must name at least one encoding"},
      {"5", "invalid type: integer `5`, expected an encoding name or a non-empty list of encoding names"},
      {"[\"rot6d\", 5]", "invalid type: integer `5`, expected a string"},
      {"[\"Quat_xyzw\"]", "OK"},
  };
  for (const auto& c : preferences) EXPECT_EQ(outcome(read_encoding_preference(json(c.text))), c.result) << c.text;
  // A name that matches no encoding exactly, like "Quat_xyzw", is kept in the list with an empty
  // encoding rather than refused. The exact "rot6d" resolves to Rot6d.
  auto kept = read_encoding_preference(json("[\"Quat_xyzw\", \"rot6d\"]"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)[0].encoding.has_value());
  EXPECT_EQ((*kept)[1].encoding, RotationEncoding::Rot6d);

  // A custom-encoding object needs `base` plus at least one of from_base or to_base, and any other
  // field is refused. An encoding may be written as a one-key map whose value must be null.
  // Variant names match only in lowercase.
  const Case specs[] = {
      {"{\"base\": \"rot6d\"}",
       "custom encoding custom needs at least one of from_base (observation side) or to_base (action side)"},
      {"{\"from_base\": \"f\"}", "missing field `base`"},
      {"{\"base\": \"rot6d\", \"to_base\": \"t\", \"scale\": 2}",
       "unknown field `scale`, expected one of `base`, `name`, `from_base`, `to_base`"},
      {"{\"base\": {\"euler_xyz\": null}, \"to_base\": \"t\"}", "OK"},
      {"{\"base\": {\"euler_xyz\": 1}, \"to_base\": \"t\"}", "invalid type: integer `1`, expected unit"},
      {"{\"base\": \"ROT6D\", \"to_base\": \"t\"}",
       "unknown variant `ROT6D`, expected one of `quat_xyzw`, `quat_wxyz`, `axis_angle`, `rot6d`, `rot6d_rowmajor`, "
       "`euler_xyz`"},
      {"true", "invalid type: boolean `true`, expected an encoding name, a list of encoding names, or a "
               "custom-encoding object"},
  };
  for (const auto& c : specs) EXPECT_EQ(outcome(read_optional_encoding_spec(json(c.text))), c.result) << c.text;
  // The actuator reader accepts only the custom-object form here, so a one-key map naming an
  // encoding is taken as an unknown field.
  EXPECT_EQ(outcome(read_optional_actuator_encoding(json("{\"rot6d\": null}"))),
            "unknown field `rot6d`, expected one of `base`, `name`, `from_base`, `to_base`");

  // A literal is either a two-element array [encoding, value] or an object with encoding and
  // value. Value length is not checked at read time, so rot6d with 3 numbers is OK;
  // check_post_rotate enforces counts.
  const Case literals[] = {
      {"[\"axis_angle\"]", "invalid length 1, expected struct RotationLiteralWire with 2 elements"},
      {"[\"axis_angle\", [0, 0, 1], 1]", "invalid length 3, expected 2 elements in sequence"},
      {"{\"value\": [1]}", "missing field `encoding`"},
      {"{\"encoding\": \"rot6d\", \"value\": [1, \"x\"]}", "invalid type: string \"x\", expected f64"},
      {"{\"encoding\": \"rot6d\", \"value\": [1, 2, 3]}", "OK"},
      {"5", "invalid type: integer `5`, expected struct RotationLiteralWire"},
  };
  for (const auto& c : literals) EXPECT_EQ(outcome(read_rotation_literal(json(c.text))), c.result) << c.text;
  // Whichever form was read, append_rotation_literal writes the object form with every number in
  // floating form.
  auto literal = read_rotation_literal(json("[\"axis_angle\", [0, 0, 1.5]]"));
  ASSERT_TRUE(literal);
  std::string written;
  append_rotation_literal(written, *literal);
  EXPECT_EQ(written, "{\"encoding\":\"axis_angle\",\"value\":[0.0,0.0,1.5]}");
}

TEST(RecordChecks, PostRotateLiterals) {
  struct Case {
    RotationEncoding encoding;
    std::vector<double> values;
    std::string result;
  };
  // An empty optional means success. The same six numbers fail as column-wise rot6d but pass as
  // rot6d_rowmajor, because the two readings pair them into different vectors. A quaternion of
  // norm 2 is not refused, while a wrong value count or a non-finite value is.
  const Case cases[] = {
      {RotationEncoding::Rot6d, {1, 0, 0, 0, 1, 0}, "OK"},
      {RotationEncoding::Rot6d, {1, 0, 0, 1, 0, 0},
       "post_rotate: \"rot6d\" value [1.0, 0.0, 0.0, 1.0, 0.0, 0.0] is not a rotation (its columns are not "
       "orthonormal)"},
      {RotationEncoding::Rot6dRowmajor, {1, 0, 0, 1, 0, 0}, "OK"},
      {RotationEncoding::QuatXyzw, {0, 0, 1}, "post_rotate: encoding \"quat_xyzw\" needs 4 values, got 3"},
      {RotationEncoding::QuatXyzw, {0, 0, 0, 2}, "OK"},
      {RotationEncoding::AxisAngle, {0, 0, 1.5707963}, "OK"},
      {RotationEncoding::EulerXyz, {0.3, -1.2, 2.0}, "OK"},
      {RotationEncoding::EulerXyz, {0, std::numeric_limits<double>::infinity(), 0},
       "post_rotate: value inf must be finite"},
  };
  for (const auto& c : cases) {
    auto failure = check_post_rotate(RotationLiteralWire{c.encoding, c.values});
    EXPECT_EQ(failure.value_or("OK"), c.result) << rotation_encoding_name(c.encoding);
  }
  // The matrix is stored row by row, so m[1] is row 0 column 1 (-sin) and m[3] is row 1 column 0
  // (sin) for a quarter turn about z.
  const float quarter_turn[] = {0, 0, 1.5707963f};
  const RotationMatrix m = rotation_to_matrix(quarter_turn, RotationEncoding::AxisAngle);
  EXPECT_NEAR(m[1], -1.0f, 1e-6);  // x maps to y: column 0 is (0, 1, 0)
  EXPECT_NEAR(m[3], 1.0f, 1e-6);
}

TEST(RoleRegistry, LookupsAndAdHocAdvisories) {
  // Lookup is by exact string: a trailing space, different case or extra prefix all miss. No
  // registered role is both frame-bearing and reference-bearing.
  ASSERT_EQ(blessed_roles().size(), 26u);
  const BlessedRole* eef = lookup_blessed_role("proprio/eef_pos");
  ASSERT_NE(eef, nullptr);
  EXPECT_EQ(eef->shape.kind, RoleShape::Kind::Fixed);
  EXPECT_EQ(eef->shape.width, 3u);
  EXPECT_TRUE(eef->frame_bearing);
  const BlessedRole* delta = lookup_blessed_role("action/delta_eef_rot");
  ASSERT_NE(delta, nullptr);
  EXPECT_EQ(delta->shape.kind, RoleShape::Kind::Rotation);
  EXPECT_TRUE(delta->reference_bearing);
  for (const BlessedRole& role : blessed_roles()) EXPECT_FALSE(role.frame_bearing && role.reference_bearing);
  for (const char* near_miss : {"image/primary ", "Image/primary", "x/image/primary"}) {
    EXPECT_EQ(lookup_blessed_role(near_miss), nullptr) << near_miss;
  }
  // Only names starting with "x/" are escaped; the bare "x" is not.
  EXPECT_TRUE(is_escaped_role("x/"));
  EXPECT_FALSE(is_escaped_role("x"));

  std::vector<Advisory> advisories;
  // Of five names, "x/mine" (escaped) and "image/wrist" draw no advisory. The other three get one
  // each, ordered alpha, x, zeta whatever the input order.
  advise_ad_hoc_roles({"zeta", "alpha", "x/mine", "image/wrist", "x"}, advisories);
  ASSERT_EQ(advisories.size(), 3u);
  EXPECT_EQ(advisories[0].message,
            "model declares ad-hoc role \"alpha\" that this env does not: an ad-hoc role matches only on the exact "
            "string, so it resolves to a fill here -- use a registered role, or the \"x/\" namespace to mark it "
            "intentionally non-standard");
  EXPECT_NE(advisories[1].message.find("\"x\""), std::string::npos);
  EXPECT_NE(advisories[2].message.find("\"zeta\""), std::string::npos);
  // advise_ad_hoc_roles appends to the vector, so it is cleared before checking that an empty
  // input adds nothing.
  advisories.clear();
  advise_ad_hoc_roles({}, advisories);
  EXPECT_TRUE(advisories.empty());
}

TEST(NodePaths, TextForm) {
  // An empty path prints "<root>". Keys are joined by dots and indices use brackets with no dot,
  // even at the start. child_key returns a new path and leaves the receiver unchanged.
  EXPECT_EQ(NodePath().to_string(), "<root>");
  EXPECT_EQ(NodePath().child_key("obs").child_index(0).child_key("cam").to_string(), "obs[0].cam");
  EXPECT_EQ(NodePath().child_index(0).child_key("a").to_string(), "[0].a");
  const NodePath parent = NodePath().child_key("p");
  (void)parent.child_key("q");
  EXPECT_EQ(parent.to_string(), "p");
}

}  // namespace
}  // namespace tovrel::adapters
