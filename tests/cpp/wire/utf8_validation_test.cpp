// Our UTF-8 check against libprotobuf's on the same string field: both must accept and
// refuse exactly the same byte strings (overlong forms, surrogates, code points past
// U+10FFFF, cut-off sequences).
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/utf8.hpp"
#include "tovrel/core/v1/core.pb.h"

namespace {

// Runs our validator over the raw bytes of the string, without any protobuf framing.
bool ours_accepts(const std::string& text) {
  return tovrel::wire::is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
}

// Frames the text by hand as field 1 (key 0x0A) with a one-byte length, so it only holds for texts
// under 128 bytes. The random strings below reach at most 13 four-byte pieces. A successful parse
// stands for acceptance, since the string is the only thing in the payload.
bool official_accepts(const std::string& text) {
  tovrel::core::v1::ShutdownRequest request;
  std::string payload = "\x0a";
  payload.push_back(static_cast<char>(text.size()));
  payload += text;
  google::protobuf::LogSilencer quiet;  // libprotobuf logs every refused string
  return request.ParseFromString(payload);
}

TEST(Utf8Validation, AgreesWithLibprotobufOnEdgeSequences) {
  // The cases sit on both sides of each boundary: the overlong limits of two-, three- and
  // four-byte forms, the start and end of the surrogate range, the last code point and the one
  // past it, lead bytes that can never start a sequence, and sequences cut off after plain ASCII.
  const std::string cases[] = {"",
                               "a",
                               "\x7f",
                               "\xc2\x80",
                               "\xc1\xbf",
                               "\xc0\x80",
                               "\xdf\xbf",
                               "\xe0\x9f\xbf",
                               "\xe0\xa0\x80",
                               "\xed\x9f\xbf",
                               "\xed\xa0\x80",
                               "\xed\xbf\xbf",
                               "\xee\x80\x80",
                               "\xef\xbf\xbf",
                               "\xf0\x8f\xbf\xbf",
                               "\xf0\x90\x80\x80",
                               "\xf4\x8f\xbf\xbf",
                               "\xf4\x90\x80\x80",
                               "\xf5\x80\x80\x80",
                               "\xff",
                               "\x80",
                               "\xc2",
                               "\xe2\x82",
                               "\xf0\x9f\x98",
                               "abcdefg\xc3",
                               "abcdefgh\xe2\x82\xac"};
  for (const auto& text : cases) {
    EXPECT_EQ(ours_accepts(text), official_accepts(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8Validation, AgreesWithLibprotobufOnRandomStrings) {
  // Mostly well-formed text with a few bytes flipped, so that both answers occur often.
  static const char* const pieces[] = {
      "a", "0", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"};
  // A fixed seed makes every run test the same 20000 strings, so a disagreement can be reproduced.
  std::mt19937_64 rng(20260613);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = static_cast<int>(rng() % 14);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    // Half the non-empty strings get one byte overwritten with a random value, which often breaks
    // a sequence.
    if (!text.empty() && rng() % 2 == 0) text[rng() % text.size()] = static_cast<char>(rng());
    const bool ours = ours_accepts(text);
    refused += ours ? 0 : 1;
    // ASSERT stops at the first disagreement, and the printed bytes show exactly which string
    // differed.
    ASSERT_EQ(ours, official_accepts(text)) << testing::PrintToString(text);
  }
  // Requiring over 1000 refusals confirms the byte flips produced enough invalid input for the
  // comparison to exercise the rejecting paths.
  EXPECT_GT(refused, 1000);
}

}  // namespace
