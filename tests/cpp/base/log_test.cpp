/*
 * Checks the process-wide log filter's rules for target prefixes and defaults, the capture sink
 * that records each event with its fields and enclosing spans, and escaping of control characters
 * in logged text. The filter is global state, so each test sets it first and the capture test puts
 * it back afterwards.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace tovrel::log {
namespace {

TEST(Log, FilterByTargetPrefixAndDefault) {
  // A spec is comma-separated target=level pairs, and a bare level is the default for every other
  // target.
  set_filter("tovrel_grpc=debug,warn");
  EXPECT_TRUE(enabled("tovrel_grpc::floor", Level::debug));
  EXPECT_TRUE(enabled("tovrel_grpc", Level::debug));
  EXPECT_FALSE(enabled("tovrel_grpcx", Level::debug));  // a prefix must end at "::"
  EXPECT_FALSE(enabled("tovrel_spaces", Level::info));
  EXPECT_TRUE(enabled("tovrel_spaces", Level::warn));
  set_filter("off");
  EXPECT_FALSE(enabled("anything", Level::error));
  // Parts that do not parse are dropped and the default falls back to info, as the next two checks
  // show.
  set_filter("bogus,tovrel=nonsense");  // a typo never silences errors
  EXPECT_TRUE(enabled("tovrel", Level::info));
  EXPECT_FALSE(enabled("tovrel", Level::debug));
}

TEST(Log, CaptureSinkSeesFieldsAndSpans) {
  // The filter is set to error, yet the warn event below is still captured, so the capture sink
  // sees events that the filter would drop.
  set_filter("error");
  CaptureSink capture;
  {
    Span span("tovrel.route");
    TOVREL_WARN("tovrel_core::lanes", "lane failed", field("lane", 3), field("reason", "boom"));
  }
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tovrel_core::lanes");
  EXPECT_EQ(events[0].level, Level::warn);
  ASSERT_EQ(events[0].fields.size(), 2u);
  // Field values are stored as text: the integer 3 becomes "3".
  EXPECT_EQ(events[0].fields[0].value, "3");
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0], "tovrel.route");
  EXPECT_TRUE(capture.contains("lane failed"));
  // The filter is process-wide, so it is put back to info for the tests that follow.
  set_filter("info");
}

TEST(Log, EscapesControlCharacters) {
  EXPECT_EQ(escape_for_log("a\nb\x1b[31m\\"), "a\\nb\\x1b[31m\\\\");
  EXPECT_EQ(escape_for_log("plain text"), "plain text");
}

}  // namespace
}  // namespace tovrel::log
