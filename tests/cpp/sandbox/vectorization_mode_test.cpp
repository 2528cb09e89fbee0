/*
 * Checks parse_vectorization_mode: no value means Sync, and after surrounding whitespace is
 * trimmed only the exact lowercase names "sync" and "async" are accepted.
 */
#include <gtest/gtest.h>

#include "sandbox/vectorization_mode.hpp"

namespace tovrel::sandbox {
namespace {

TEST(VectorizationModeTest, AcceptsExactLowerCaseNamesAfterTrimming) {
  EXPECT_EQ(parse_vectorization_mode(std::nullopt), VectorizationMode::Sync);
  EXPECT_EQ(parse_vectorization_mode("sync"), VectorizationMode::Sync);
  EXPECT_EQ(parse_vectorization_mode(" async\n"), VectorizationMode::Async);
  EXPECT_EQ(vectorization_mode_text(VectorizationMode::Async), "async");
}

TEST(VectorizationModeTest, RefusesOtherTextsShowingThemTrimmed) {
  // Upper case, empty text and inner spaces are all refused with an InvalidOption error that
  // quotes the trimmed text, so " ASYNC " shows as 'ASYNC'.
  const std::pair<const char*, const char*> cases[] = {
      {" ASYNC ", "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'ASYNC'"},
      {"", "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got ''"},
      {"a sync", "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'a sync'"},
  };
  for (const auto& [value, text] : cases) {
    const auto mode = parse_vectorization_mode(value);
    ASSERT_FALSE(mode.has_value()) << value;
    EXPECT_EQ(mode.error().kind(), SandboxError::Kind::InvalidOption);
    EXPECT_EQ(mode.error().to_string(), text);
  }
}

}  // namespace
}  // namespace tovrel::sandbox
