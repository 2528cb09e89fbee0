// Encoding reads every nested length back from the length pass in pre-order. A deep tree with
// maps of messages at every level, a sibling after each deep subtree and prefixes of one to
// three bytes shows any slot read out of order; libprotobuf's deterministic serialization of
// the same message is the oracle. The fallback writer (lengths measured again, used when no
// buffer could be had) must write the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "differential_harness.hpp"
#include "grpc/wire/messages/env_v1.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "tovrel/env/v1/env.pb.h"

namespace {

using namespace tovrel::pb;

// A map `levels` deep. Each level holds an entry before the deeper subtree, a list with a
// shallower subtree after it, and a text long enough that prefixes grow past one byte.
// `empty_values` adds entries whose value has an empty body (its field is left out).
spaces_v1::MetaMap tree(int levels, bool empty_values) {
  spaces_v1::MetaMap map;
  map.entries["a_before"].kind = std::int64_t{levels} * 1000;
  if (levels > 0) {
    map.entries["b_deeper"].kind = tree(levels - 1, empty_values);
    spaces_v1::MetaList list;
    list.items.emplace_back().kind = tree(levels / 2, empty_values);
    list.items.emplace_back().kind = 0.5 * levels;
    map.entries["c_list"].kind = std::move(list);
  }
  if (empty_values) map.entries["d_empty"] = spaces_v1::MetaValue{};
  map.entries["e_after"].kind = std::string(static_cast<std::size_t>(levels) * 40, 'x');
  return map;
}

env_v1::StepResponse step_with_tree(int levels, bool empty_values) {
  env_v1::StepResponse step;
  step.rewards = {1.5, -2.0};
  step.env_indices = {3, 300, 70000};
  step.terminated_mask = {1, 0, 0};
  step.infos = tree(levels, empty_values);
  for (int episode = 0; episode < 2; ++episode) {
    auto& metadata = step.completed_episodes.emplace_back();
    metadata.episode_id = "episode-" + std::to_string(episode);
    metadata.env_index = 300;
    metadata.final_info = tree(levels / 3, empty_values);
  }
  return step;
}

template <typename M>
std::vector<std::uint8_t> encode_remeasuring(const M& message) {
  std::vector<std::uint8_t> out(tovrel::wire::encoded_len(message));
  tovrel::wire::writer_detail::RemeasuredLengths lengths;
  const std::uint8_t* end = tovrel::wire::writer_detail::write_body(message, out.data(), lengths);
  EXPECT_EQ(end, out.data() + out.size());
  return out;
}

TEST(NestedEncode, DeepMapsOfMessagesMatchLibprotobuf) {
  for (int levels : {1, 4, 12}) {
    const env_v1::StepResponse step = step_with_tree(levels, false);
    const auto ours = tovrel::wire::encode_to_vector(step);
    ASSERT_EQ(ours.size(), tovrel::wire::encoded_len(step)) << levels;

    tovrel::env::v1::StepResponse official;
    ASSERT_TRUE(official.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << levels;
    EXPECT_EQ(official.ByteSizeLong(), ours.size()) << levels;
    EXPECT_EQ(wire_test::serialize_deterministic(official), wire_test::as_string(ours)) << levels;
    EXPECT_EQ(encode_remeasuring(step), ours) << levels;
  }
}

TEST(NestedEncode, EmptyMapValuesKeepTheLengthsInOrder) {
  const env_v1::StepResponse step = step_with_tree(10, true);
  const auto ours = tovrel::wire::encode_to_vector(step);
  ASSERT_EQ(ours.size(), tovrel::wire::encoded_len(step));
  EXPECT_EQ(encode_remeasuring(step), ours);

  auto decoded = tovrel::wire::decode<env_v1::StepResponse>(std::span<const std::uint8_t>(ours));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, step);

  // The same message encoded as a field of an enclosing one, and appended after other bytes.
  std::vector<std::uint8_t> appended = {0xAA};
  tovrel::wire::encode_field(5, step, appended);
  const std::vector<std::uint8_t> body(appended.end() - static_cast<std::ptrdiff_t>(ours.size()),
                                       appended.end());
  EXPECT_EQ(body, ours);
  EXPECT_EQ(appended[1], 5 << 3 | 2);
}

}  // namespace
