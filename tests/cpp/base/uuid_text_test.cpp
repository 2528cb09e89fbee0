// Version-7 UUID texts: layout, time prefix, and order within one millisecond and across a
// clock set back or a counter that runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/uuid_text.hpp"

namespace tovrel::core {
namespace {

std::uint64_t time_prefix_ms(const std::string& text) {
  return std::stoull(text.substr(0, 8) + text.substr(9, 4), nullptr, 16);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(UuidText, LayoutVersionVariantAndTimePrefix) {
  const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::uint64_t before = now_ms();
  const std::string text = new_uuid_text();
  const std::uint64_t after = now_ms();
  ASSERT_EQ(text.size(), 36U);
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(text[14], '7');
  // The prefix is the minting time unless an earlier burst borrowed later milliseconds.
  EXPECT_GE(time_prefix_ms(text), before);
  EXPECT_LE(time_prefix_ms(text), after + 1);
}

TEST(UuidText, TextsMintedInARowAreDistinctAndIncreasing) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back(new_uuid_text());
  for (std::size_t i = 1; i < texts.size(); ++i) ASSERT_LT(texts[i - 1], texts[i]) << i;
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
}

TEST(UuidV7Generator, SameMillisecondCountsUpClockSetBackKeepsTheLastTime) {
  UuidV7Generator generator;
  const auto first = generator.next(1000, ~std::uint64_t{0}, 0);
  // The counter restarts from 41 random bits: its top bit is clear.
  EXPECT_EQ(generator.counter(), (std::uint64_t{1} << 41) - 1);
  const auto second = generator.next(1000, 0, 0xFFFFFFFF);
  EXPECT_EQ(generator.counter(), std::uint64_t{1} << 41);
  const auto third = generator.next(990, 0, 0);  // the clock went back
  EXPECT_EQ(generator.last_unix_ms(), 1000U);
  EXPECT_LT(uuid_text(first), uuid_text(second));
  EXPECT_LT(uuid_text(second), uuid_text(third));
  EXPECT_EQ(time_prefix_ms(uuid_text(third)), 1000U);

  const auto later = generator.next(2000, 5, 0);
  EXPECT_EQ(generator.counter(), 5U);
  EXPECT_EQ(time_prefix_ms(uuid_text(later)), 2000U);
}

TEST(UuidV7Generator, ACounterThatRunsOutBorrowsTheNextMillisecond) {
  UuidV7Generator generator(5000, UuidV7Generator::counter_max - 1);
  const auto at_max = generator.next(5000, 0, 0);
  EXPECT_EQ(generator.counter(), UuidV7Generator::counter_max);
  const auto borrowed = generator.next(5000, 9, 0);
  EXPECT_EQ(generator.last_unix_ms(), 5001U);
  EXPECT_EQ(generator.counter(), 9U);
  EXPECT_LT(uuid_text(at_max), uuid_text(borrowed));
  EXPECT_EQ(time_prefix_ms(uuid_text(borrowed)), 5001U);
}

}  // namespace
}  // namespace tovrel::core
