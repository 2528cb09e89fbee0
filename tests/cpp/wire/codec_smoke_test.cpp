/*
 * Encodes a Dict space spec holding one float32 Box. It checks that the byte count equals
 * encoded_len's prediction and that decoding gives back an equal message.
 */
#include <gtest/gtest.h>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/messages/core_v1.hpp"
#include "grpc/wire/messages/health_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"

namespace {
using namespace tovrel;
using namespace tovrel::pb;

TEST(CodecSmoke, SpaceSpecRoundTrip) {
  spaces_v1::SpaceSpec spec;
  spec.shape = {2, 3};
  spec.dtype = spaces_v1::DType::DTYPE_FLOAT32;
  spaces_v1::DictSpec dict;
  dict.keys = {"a"};
  dict.spaces.push_back(spec);
  spaces_v1::SpaceSpec outer;
  outer.spec = dict;
  auto bytes = wire::encode_to_vector(outer);
  EXPECT_EQ(bytes.size(), wire::encoded_len(outer));
  auto back = wire::decode<spaces_v1::SpaceSpec>(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, outer);
}
}  // namespace
