// The value leaves codec above the parallel threshold: results equal to the leaf-by-leaf
// sequential path byte for byte, the lowest failing leaf or lane reported whatever the
// scheduling, and nested use from inside pool tasks.
#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "grpc/wire/leaves/leaves.hpp"
#include "leaves_test_values.hpp"

namespace {

using namespace tovrel;
using namespace leaves_test;
namespace pb = tovrel::pb::spaces_v1;

// Two Box leaves of 35000 bytes per lane plus a text and a MultiDiscrete of 800 bytes.
SpaceSpec large_spec() {
  return must(SpaceSpec::dict({
      {"left", must(SpaceSpec::box_space({35000}, UnboundedBounds{}, DType::Uint8))},
      {"right", must(SpaceSpec::box_space({70, 125}, UnboundedBounds{}, DType::Float32))},
      {"label", must(SpaceSpec::text("", 1, 9))},
      {"choices", must(SpaceSpec::multi_discrete({{100}, std::vector<std::int64_t>(100, 1000), std::nullopt, DType::Int64}))},
  }));
}

std::vector<const ValueTree*> flatten_all(const std::vector<ValueTree>& lanes, const SpaceSpec& spec) {
  std::vector<const ValueTree*> flat;
  for (const ValueTree& lane : lanes) EXPECT_TRUE(wire::flatten_value(lane, spec, flat).has_value());
  return flat;
}

TEST(LeavesParallel, LargeValuesMatchTheSequentialPath) {
  const SpaceSpec spec = large_spec();
  const auto leaves = wire::leaf_specs(spec);
  for (std::size_t lanes : {1u, 2u, 8u}) {
    const std::vector<ValueTree> values = lane_values(spec, lanes);
    auto encoded = wire::encode_space_value(values, spec);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    ASSERT_EQ(encoded->leaves.size(), leaves.size());

    const std::vector<const ValueTree*> flat = flatten_all(values, spec);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      auto sequential = wire::encode_leaf_batch(flat, leaves.size(), i, *leaves[i]);
      ASSERT_TRUE(sequential.has_value());
      EXPECT_EQ(encoded->leaves[i], *sequential) << lanes << " lanes, leaf " << i;
    }

    auto decoded = wire::decode_space_value(*encoded, spec, lanes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    ASSERT_EQ(decoded->size(), lanes);
    for (std::size_t j = 0; j < lanes; ++j) EXPECT_TRUE(same_value((*decoded)[j], values[j])) << "lane " << j;
  }
}

TEST(LeavesParallel, LaneParallelDecodeKeepsLaneOrder) {
  // 128 lanes of 800 bytes: one slab of 102400 bytes, decoded lane by lane on the pool.
  const SpaceSpec spec = must(SpaceSpec::multi_discrete({{100}, std::vector<std::int64_t>(100, 1000), std::nullopt, DType::Int64}));
  const std::vector<ValueTree> values = lane_values(spec, 128);
  auto encoded = wire::encode_space_value(values, spec);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->leaves[0].size(), 102400u);
  auto decoded = wire::decode_space_value(*encoded, spec, 128);
  ASSERT_TRUE(decoded.has_value());
  for (std::size_t j = 0; j < values.size(); ++j) EXPECT_TRUE(same_value((*decoded)[j], values[j])) << "lane " << j;
}

TEST(LeavesParallel, TheLowestFailingLaneOrLeafIsReported) {
  // 10000 uint64 lanes (80000 bytes): lanes 100 and 9000 hold values from 2^63 up. (Such a
  // spec fails validation; the codec meets it only from a caller that skipped it.)
  SpaceSpec spec;
  spec.kind = DiscreteKind{10, 0};
  spec.dtype = DType::Uint64;
  std::vector<std::uint8_t> slab(80000, 0);
  slab[100 * 8 + 7] = 0x80;
  slab[100 * 8] = 0x01;
  slab[9000 * 8 + 7] = 0x80;
  slab[9000 * 8] = 0x05;
  const pb::SpaceValue value{{wire::SharedBytes::adopt(slab)}};
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto decoded = wire::decode_space_value(value, spec, 10000);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), "out of range: value -9223372036854775807 is out of range for Uint64");
  }

  // Encoding: the first of several failing leaves, in leaf order.
  const SpaceSpec pair = must(SpaceSpec::tuple({must(SpaceSpec::box_space({40000}, UnboundedBounds{}, DType::Uint8)),
                                                must(SpaceSpec::discrete(3, 0, DType::Uint8)),
                                                must(SpaceSpec::box_space({40000}, UnboundedBounds{}, DType::Uint8))}));
  const Tensor wrong = tensor_of<std::uint8_t>({3}, {1, 2, 3}, DType::Uint8);
  const Tensor right = tensor_of<std::uint8_t>({40000}, std::vector<std::uint8_t>(40000), DType::Uint8);
  const std::vector<ValueTree> lanes{
      ValueTree::tuple({ValueTree::box(right), ValueTree::discrete(300), ValueTree::box(wrong)}),
      ValueTree::tuple({ValueTree::box(right), ValueTree::discrete(1), ValueTree::box(right)})};
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto encoded = wire::encode_space_value(lanes, pair);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().to_string(), "out of range: value 300 is out of range for Uint8");
  }
}

TEST(LeavesParallel, NestedUseFromPoolTasksCompletes) {
  const SpaceSpec spec = large_spec();
  const std::vector<ValueTree> values = lane_values(spec, 4);
  const pb::SpaceValue encoded = *wire::encode_space_value(values, spec);
  std::atomic<int> decoded_ok{0};
  tbb::parallel_for(0, 32, [&](int) {
    auto again = wire::encode_space_value(values, spec);
    auto decoded = again ? wire::decode_space_value(*again, spec, 4) : std::unexpected(again.error());
    if (decoded && decoded->size() == 4 && *again == encoded) ++decoded_ok;
  });
  EXPECT_EQ(decoded_ok.load(), 32);
}

}  // namespace
