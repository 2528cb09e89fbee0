// The JSON reader and the typed documents: exact messages with their positions.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "cli/documents.hpp"

namespace tovrel::cli {
namespace {

// Turns a parse result into comparable text. A successful decode gives the fixed marker
// "<decoded>", so an input that wrongly decodes shows up as a mismatch and never reaches error().
template <typename Result>
std::string error_of(const Result& result) {
  return result ? std::string("<decoded>") : result.error().to_string();
}

// Each message names the failing field or token and the line and column where reading stopped, so
// the expected strings must match byte for byte.
TEST(TypedDocuments, MessagesNameTheFieldAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // In the last case the repeated unknown key "a" raises nothing. The first `auth` value is
  // checked for type before any duplicate check: counting from 1, its `1` sits at column 21.
  const Case platform_info[] = {
      {"{}", "missing field `auth` at line 1 column 2"},
      {"{\"auth\": null}", "invalid type: null, expected struct AuthConfig at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"auth\":{\"cli\":{\"clientId\":\"c\"}}} x", "trailing characters at line 1 column 35"},
      {"{\"auth\":{\"cli\":[]}}", "invalid length 0, expected struct AppAuth with 1 element at line 1 column 17"},
      {"{\"auth\":{\"cli\":[\"a\",\"b\"]}}", "trailing characters at line 1 column 21"},
      {"{\"a\":1,\"a\":2,\"auth\":1,\"auth\":2}", "invalid type: integer `1`, expected struct AuthConfig at line 1 column 21"},
  };
  // Streaming the input text into the failure message makes a failing case identify itself.
  for (const auto& c : platform_info) EXPECT_EQ(error_of(parse_platform_info(c.text)), c.expected) << c.text;

  // Column 20 is the closing quote of the second "error" key, so the duplicate is reported as soon
  // as that key is read, before its value.
  EXPECT_EQ(error_of(parse_token_denial(R"({"error":"a","error":"b"})")), "duplicate field `error` at line 1 column 20");
  EXPECT_EQ(error_of(parse_device_authorization(R"({"device_code":"d","verification_uri":"v"})")),
            "missing field `user_code` at line 1 column 42");
  EXPECT_EQ(error_of(parse_device_authorization(R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-1})")),
            "invalid value: integer `-1`, expected u64 at line 1 column 73");
  EXPECT_EQ(error_of(parse_device_authorization(R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1.5})")),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 74");
  EXPECT_EQ(error_of(parse_device_authorization(R"(["a","b","c"])")),
            "invalid length 4, expected struct DeviceAuthorization with 6 elements at line 1 column 13");
  EXPECT_EQ(error_of(parse_credentials(R"({"access_token":"a"})")), "missing field `refresh_token` at line 1 column 20");
  EXPECT_EQ(error_of(parse_me_organizations(R"({"organizations":[{"providerId":"p","active":"true"}]})")),
            "invalid type: string \"true\", expected a boolean at line 1 column 51");
  EXPECT_EQ(error_of(parse_registry_info(R"({"host":"h","namespaces":null})")),
            "invalid type: null, expected a sequence at line 1 column 29");
}

// Absent fields take defaults, explicit nulls are checked per field, and unknown fields are
// skipped however deeply nested.
TEST(TypedDocuments, DefaultsAndOptionalValues) {
  auto info = parse_platform_info(R"({"auth":{"cli":{"clientId":"c"}}})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->client_id, "c");
  // Neither endpoint is in the input; both are filled in by the decoder from its defaults.
  EXPECT_TRUE(info->device_authorization_endpoint.ends_with("/user_management/authorize/device"));
  EXPECT_TRUE(info->token_endpoint.ends_with("/user_management/authenticate"));

  // The unknown key holds nested arrays and objects, which must be skipped whole; `"user":null`
  // decodes as an absent user.
  auto token = parse_token_response(R"({"access_token":"a","user":null,"unknown":[{"x":[1,{}]}]})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->refresh_token, "");
  EXPECT_FALSE(token->user);
  EXPECT_FALSE(token->organization_id);
  // An absent refresh_token becomes an empty string, but an explicit null is rejected, so absence
  // and null are handled differently.
  EXPECT_FALSE(parse_token_response(R"({"access_token":"a","refresh_token":null})"));

  auto membership = parse_me_organizations(R"({"organizations":[["n","p"]]})");
  EXPECT_EQ(error_of(membership), "invalid length 3, expected struct MeMembership with 4 elements at line 1 column 27");
  // The array form decodes by position, and here only the first element is given, so
  // `organization` stays empty.
  auto me = parse_me_response(R"([{"id":"u"}])");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->subject_id, "u");
  EXPECT_FALSE(me->organization);
  auto denial = parse_token_denial("{}");
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->error, "");
}

// The value reader keeps the later of two duplicate keys (the second "b" replaces 1.50). It keeps
// number text as written (2^64 survives unrounded) and writes object keys in sorted order.
TEST(JsonValues, KeepNumberTokensSortKeysAndKeepTheLaterDuplicate) {
  auto value = json::parse_json_value(R"({"b":1.50,"a":{"d":18446744073709551616,"c":true},"b":2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::write_compact(*value), R"({"a":{"c":true,"d":18446744073709551616},"b":2})");
  EXPECT_EQ(json::write_pretty(json::JsonValue(json::JsonObject{{"x", json::JsonArray{}}, {"y", "\x01"}})),
            "{\n  \"x\": [],\n  \"y\": \"\\u0001\"\n}");
  EXPECT_EQ(error_of(json::parse_json_value("[1,]")), "trailing comma at line 1 column 4");
  EXPECT_EQ(error_of(json::parse_json_value("{\"a\" 1}")), "expected `:` at line 1 column 6");
  EXPECT_EQ(error_of(json::parse_json_value("\n  nul")), "EOF while parsing a value at line 2 column 5");
  std::string deep(200, '[');
  // Two hundred open brackets fail at column 128, so nesting deeper than 128 levels is refused
  // before the end of the input is reached.
  EXPECT_EQ(error_of(json::parse_json_value(deep)), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace tovrel::cli
