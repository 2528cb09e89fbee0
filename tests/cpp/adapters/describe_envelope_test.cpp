// Describe envelopes: kind, timestamp shape, the env/model field rule and the fixed writing.
#include <gtest/gtest.h>

#include <string>

#include "adapters/describe/describe_envelope.hpp"

namespace tovrel::adapters {
namespace {

// Folds the expected result into one string, either the envelope text or "ERROR: " plus the
// refusal message, so every case below is a single string comparison.
std::string envelope(std::string_view kind, std::string_view pieces,
                     std::optional<std::string_view> generated_at = std::nullopt) {
  auto out = build_describe_envelope(kind, pieces, generated_at);
  return out ? *out : "ERROR: " + out.error().message;
}

TEST(DescribeEnvelope, WritesPiecesInTheFixedOrder) {
  // Even an empty object yields schema_version and kind, and an env envelope always writes
  // env_spec and env_tags, as null when not given.
  EXPECT_EQ(envelope("env", "{}"), R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})");
  // generated_at goes right after kind, keys inside params come out sorted, and 2.50 is rewritten
  // as 2.5.
  EXPECT_EQ(envelope("env", R"({"params":{"b":1,"a":2.50}})", "2026-06-01T12:00:00Z"),
            R"({"schema_version":1,"kind":"env","generated_at":"2026-06-01T12:00:00Z","env_spec":null,)"
            R"("env_tags":null,"params":{"a":2.5,"b":1}})");
  // The output order here (target, model_spec, corners, runtime) does not depend on the input
  // order. A model envelope leaves out env_spec and env_tags entirely, nested keys are sorted (y
  // before z), and -0 is written as -0.0.
  EXPECT_EQ(envelope("model", R"({"runtime":[1,{"z":null,"y":-0}],"corners":5,"target":"t","model_spec":{"input":{}}})"),
            R"({"schema_version":1,"kind":"model","target":"t","model_spec":{"input":{}},"corners":5,)"
            R"("runtime":[1,{"y":-0.0,"z":null}]})");
  // A null corners on an env envelope is dropped, while a non-null corners is refused (see
  // Refusals).
  EXPECT_EQ(envelope("env", R"({"corners": null, "env_tags": {"x": 1}})"),
            R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":{"x":1}})");
  // The ten pieces by position; null and missing trailing ones are absent.
  EXPECT_EQ(envelope("env", R"(["t", {"id": 1}, null])"),
            R"({"schema_version":1,"kind":"env","target":"t","env_spec":{"id":1},"env_tags":null})");
  // Whitespace and key order in the pieces do not change the bytes written, so both spellings must
  // give this same text.
  const std::string compact = envelope("model", R"({"model_spec":{"a":[1,2],"b":{"c":true}},"params":{"k":"v"}})");
  EXPECT_EQ(envelope("model", " {\n \"params\" : { \"k\" :\"v\" } ,\"model_spec\":{ \"b\":{\"c\":true},\"a\":[1, 2]}}\t"),
            compact);
}

TEST(DescribeEnvelope, Refusals) {
  struct Case {
    std::string kind;
    std::string pieces;
    std::optional<std::string> generated_at;
    std::string error;
  };
  // With both env fields on a model envelope, only env_spec is reported. The kind match is
  // case-sensitive. In the eleven-element array, column 22 is the comma after the tenth element,
  // one past the ten positions. An empty generated_at is refused rather than treated as absent.
  const Case cases[] = {
      {"Env", "{}", std::nullopt, "unknown kind \"Env\"; expected \"env\" or \"model\""},
      {"model", R"({"env_spec":1,"env_tags":2})", std::nullopt, "env_spec is not allowed on a Model envelope"},
      {"model", R"({"env_tags":2})", std::nullopt, "env_tags is not allowed on a Model envelope"},
      {"env", R"({"corners":1})", std::nullopt, "corners is not allowed on a Env envelope"},
      {"env", R"({"nope":1})", std::nullopt,
       "could not parse pieces: unknown field `nope`, expected one of `target`, `env_spec`, `env_tags`, "
       "`env_contracts`, `model_spec`, `corners`, `native_chunk`, `params`, `variants`, `runtime` at line 1 column 8"},
      {"env", R"({"params":1,"params":2})", std::nullopt,
       "could not parse pieces: duplicate field `params` at line 1 column 21"},
      {"env", "5", std::nullopt, "could not parse pieces: invalid type: integer `5`, expected struct Pieces at line 1 column 1"},
      {"env", "[1,2,3,4,5,6,7,8,9,10,11]", std::nullopt, "could not parse pieces: trailing characters at line 1 column 22"},
      {"env", "{} x", std::nullopt, "could not parse pieces: trailing characters at line 1 column 4"},
      {"env", "{}", "", "generated_at must be an RFC-3339 timestamp, got \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope(c.kind, c.pieces, c.generated_at), "ERROR: " + c.error) << c.pieces;
  // Padding with spaces brings the blob to exactly describe_pieces_limit bytes. Trailing
  // whitespace still parses, so this blob must be accepted.
  std::string big = "{}";
  big.append(describe_pieces_limit - big.size(), ' ');
  EXPECT_EQ(envelope("env", big), R"({"schema_version":1,"kind":"env","env_spec":null,"env_tags":null})");
  big.push_back(' ');
  EXPECT_EQ(envelope("env", big), "ERROR: pieces blob is 4194305 bytes, over the 4194304-byte limit");
  // The size check runs before the kind check, since "Env" alone would otherwise be refused as an
  // unknown kind.
  EXPECT_EQ(envelope("Env", big), "ERROR: pieces blob is 4194305 bytes, over the 4194304-byte limit");
}

TEST(DescribeEnvelope, TimestampShapes) {
  // Only the shape is checked, not calendar values: month 13, day 45 and hour 25 all pass.
  for (const char* good : {"2026-06-01T12:00:00Z", "2026-06-01T12:00:00.123456789+05:30", "2026-13-45T25:61:61-00:00"}) {
    EXPECT_TRUE(is_rfc3339_timestamp(good)) << good;
  }
  // These are refused in turn: a lowercase z, no zone, an empty fraction, a space separator, an
  // offset without a colon, a lowercase t, a trailing space, and the empty string.
  for (const char* bad : {"2026-06-01T12:00:00z", "2026-06-01T12:00:00", "2026-06-01T12:00:00.Z",
                          "2026-06-01 12:00:00Z", "2026-06-01T12:00:00+0530", "2026-06-01t12:00:00Z",
                          "2026-06-01T12:00:00Z ", ""}) {
    EXPECT_FALSE(is_rfc3339_timestamp(bad)) << bad;
  }
  // 20 bytes of date and dot, plus 44 digits, plus Z make 65 bytes and are refused. The 43-digit
  // form below is 64 bytes and passes, so 64 is the longest accepted.
  EXPECT_FALSE(is_rfc3339_timestamp("2026-06-01T12:00:00." + std::string(44, '1') + "Z"));  // 65 bytes
  EXPECT_TRUE(is_rfc3339_timestamp("2026-06-01T12:00:00." + std::string(43, '1') + "Z"));
}

}  // namespace
}  // namespace tovrel::adapters
