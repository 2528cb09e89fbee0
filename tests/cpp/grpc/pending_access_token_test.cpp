#include "grpc/pending/access_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::grpc_layer {
namespace {

TEST(AccessToken, AttachesTheTokenVerbatimOrNothingWhenEmpty) {
  auto plain = attach_token(AccessToken("  secret value  "), std::string("message"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->message, "message");
  ASSERT_EQ(plain->metadata.entries().size(), 1u);
  EXPECT_EQ(plain->metadata.entries()[0].first, "authorization");
  EXPECT_EQ(plain->metadata.entries()[0].second, "  secret value  ");  // no prefix, no trimming

  auto none = attach_token(AccessToken(), 7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->metadata.empty());
}

// gRPC aborts the process on a header value outside printable ASCII, so such tokens are
// refused before any call: control bytes, DEL, tab, and non-ASCII text alike.
TEST(AccessToken, RefusesBytesOutsidePrintableAscii) {
  const std::string refused[] = {"a\nb", "a\rb", "a\tb", std::string("a\0b", 3), "a\x7f", "caf\xc3\xa9", "\x01"};
  for (const auto& text : refused) {
    auto attached = attach_token(AccessToken(text), 0);
    ASSERT_FALSE(attached) << testing::PrintToString(text);
    EXPECT_EQ(attached.error().to_string(), invalid_token_error().to_string());
    ASSERT_NE(attached.error().transport(), nullptr);
    EXPECT_EQ(attached.error().transport()->kind(), TransportError::Kind::InvalidAddress);
    EXPECT_EQ(attached.error().transport()->text(), "invalid token");
  }
  EXPECT_TRUE(attach_token(AccessToken(" !~azAZ09"), 0));
}

TEST(AccessToken, NeverShowsItselfAndComparesExactly) {
  AccessToken token("hunter2");
  EXPECT_EQ(token.to_debug_string().find("hunter2"), std::string::npos);
  EXPECT_TRUE(token.matches("hunter2"));
  EXPECT_FALSE(token.matches("hunter3"));
  EXPECT_FALSE(token.matches("hunter"));
  EXPECT_FALSE(token.matches(""));
  EXPECT_TRUE(AccessToken().matches(""));
}

}  // namespace
}  // namespace tovrel::grpc_layer
