// Payload trees: placement at paths, observation lookups, numeric flattening, chunk splits.
#include <gtest/gtest.h>

#include "adapters/payload/payload_value.hpp"
#include "image_test_support.hpp"

namespace tovrel::adapters {
namespace {

// Strings become key steps and ints become index steps; variant alternative 0 is the const char*.
NodePath path(std::initializer_list<std::variant<const char*, int>> steps) {
  std::vector<NodeStep> out;
  for (const auto& step : steps) {
    if (step.index() == 0) out.push_back(NodeStep::key_step(std::get<0>(step)));
    else out.push_back(NodeStep::index_step(static_cast<std::uint64_t>(std::get<1>(step))));
  }
  return NodePath(std::move(out));
}

PayloadValue num(double v) { return PayloadValue{v}; }

// A zero-filled float32 tensor of the given shape, 4 bytes per element.
Tensor f32(std::vector<std::int64_t> shape) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return *Tensor::from_bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(n * 4)), std::move(shape), DType::Float32);
}

TEST(PayloadValue, PathTextAndPlacement) {
  EXPECT_EQ(NodePath().to_string(), "<root>");
  EXPECT_EQ(path({0, "a"}).to_string(), "[0].a");
  EXPECT_EQ(path({"cams", 1, "rgb"}).to_string(), "cams[1].rgb");

  std::optional<PayloadValue> root;
  // The root accepts one value; a second value or an index step into a non-list root is refused.
  ASSERT_TRUE(place_payload_value(root, NodePath(), num(1)));
  EXPECT_EQ(place_payload_value(root, NodePath(), num(2)).error(), "two model inputs both target the root payload placement");
  EXPECT_EQ(place_payload_value(root, path({0}), num(2)).error(), "payload placement conflict: expected a List to place index [0]");

  std::optional<PayloadValue> cams;
  // Placing index 1 first creates the list and pads the gap. Placing index 0 then replaces the
  // filler, which the next case shows is an empty map.
  ASSERT_TRUE(place_payload_value(cams, path({"cams", 1}), num(1)));
  ASSERT_TRUE(place_payload_value(cams, path({"cams", 0}), num(0)));
  EXPECT_EQ(cams->to_debug_string(), "Map({\"cams\": List([Number(0.0), Number(1.0)])})");
  std::optional<PayloadValue> gaps;
  ASSERT_TRUE(place_payload_value(gaps, path({2}), num(5)));
  EXPECT_EQ(gaps->to_debug_string(), "List([Map({}), Map({}), Number(5.0)])");
  std::optional<PayloadValue> through;
  // A path that runs through an already placed number cannot add a key beneath it.
  ASSERT_TRUE(place_payload_value(through, path({"obs", "image"}), num(1)));
  EXPECT_EQ(place_payload_value(through, path({"obs", "image", "x"}), num(2)).error(),
            "payload placement conflict: expected a Map to place key 'x'");
}

TEST(PayloadValue, ObservationLookups) {
  ObservationMap obs;
  obs["state"] = PayloadValue{PayloadMap{{"vel", num(1)}}};
  obs["<obs>"] = PayloadValue{PayloadList{num(1), num(2)}};
  // The first key of a path selects the observation entry. The root path selects "<obs>". Errors
  // name the remaining path ('pos', not 'state.pos') and list the available keys in sorted order.
  // An index into a map is refused.
  EXPECT_EQ(lookup_obs_value(obs, path({"state", "pos"})).error(),
            "observation path 'pos' is missing key 'pos'; available: ['vel']");
  EXPECT_EQ(lookup_obs_value(obs, path({3})).error(), "observation path '[3]' index [3] is out of range (len 2)");
  EXPECT_EQ(lookup_obs_value(obs, path({"cam"})).error(),
            "observation is missing entry 'cam' for source 'cam'; available: ['<obs>', 'state']");
  EXPECT_EQ(lookup_obs_value(obs, path({"state", 0})).error(), "observation path '[0]' expected a Tuple at [0], got a map");
  EXPECT_EQ(*lookup_obs_value(obs, NodePath()), &obs["<obs>"]);
  EXPECT_EQ(lookup_obs_value(ObservationMap{}, NodePath()).error(),
            "observation is missing entry '<obs>' for source '<root>'; available: []");
}

TEST(PayloadValue, Flattening) {
  // Flattening concatenates in order, so a zero tensor of 2 and then 3 gives {0, 0, 3}. A map must
  // carry a 'data' key, and text and bytes are refused.
  EXPECT_EQ(*payload_to_f32s(num(3)), std::vector<float>{3});
  EXPECT_EQ(*payload_to_f32s(PayloadValue{PayloadList{PayloadValue{f32({2})}, num(3)}}), (std::vector<float>{0, 0, 3}));
  EXPECT_EQ(*payload_to_f32s(PayloadValue{PayloadMap{{"data", PayloadValue{PayloadList{num(1)}}}}}), std::vector<float>{1});
  EXPECT_EQ(payload_to_f32s(PayloadValue{PayloadMap{{"x", num(1)}}}).error(),
            "expected numeric payload mapping with a 'data' key, got keys ['x']");
  EXPECT_EQ(payload_to_f32s(PayloadValue{std::string("a")}).error(), "expected a numeric value, got text");
  EXPECT_EQ(payload_to_f32s(PayloadValue{PayloadValue::Bytes{1}}).error(),
            "bytes values are only valid for image adapter inputs");
}

TEST(PayloadValue, ChunkSplitting) {
  // The first axis is the horizon: 8x7 splits into 8 steps of 7 values, a 1-D tensor into scalars,
  // and a scalar into one step. A list splits per element, so its length is 3 no matter what it
  // contains.
  auto steps = split_action_chunk(PayloadValue{f32({8, 7})});
  ASSERT_EQ(steps->size(), 8u);
  EXPECT_EQ(std::get<Tensor>((*steps)[0].value).shape()[0], 7);
  EXPECT_EQ(split_action_chunk(PayloadValue{f32({8})})->size(), 8u);
  EXPECT_EQ(split_action_chunk(num(1))->size(), 1u);
  EXPECT_EQ(split_action_chunk(PayloadValue{PayloadList{PayloadValue{f32({4, 2})}, num(1), num(2)}})->size(), 3u);
  // Every map field is split along its first axis, and each step is a map of the slices. The
  // fields must agree, with a scalar counting as horizon 1. An empty map yields no steps.
  auto both = split_action_chunk(PayloadValue{PayloadMap{{"arm", PayloadValue{f32({4, 6})}}, {"grip", PayloadValue{f32({4, 1})}}}});
  ASSERT_EQ(both->size(), 4u);
  EXPECT_EQ(std::get<Tensor>(std::get<PayloadMap>((*both)[3].value).at("arm").value).shape()[0], 6);
  EXPECT_EQ(split_action_chunk(PayloadValue{PayloadMap{{"arm", PayloadValue{f32({4, 6})}}, {"grip", PayloadValue{f32({5, 1})}}}}).error(),
            "action chunk fields disagree on horizon: 4 vs 5");
  EXPECT_EQ(split_action_chunk(PayloadValue{PayloadMap{{"a", num(1)}, {"b", PayloadValue{f32({4, 2})}}}}).error(),
            "action chunk fields disagree on horizon: 1 vs 4");
  EXPECT_TRUE(split_action_chunk(PayloadValue{PayloadMap{}})->empty());
}

}  // namespace
}  // namespace tovrel::adapters
