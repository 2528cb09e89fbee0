// Environment values to model leaves and model action tensors to environment actions, by
// the kind of each space.
#include <cmath>
#include <limits>

#include "model_engine/engine_fixture.hpp"

namespace tovrel::model::testing {
namespace {

// Checks the free functions that map environment observations to model payload leaves and model
// action tensors back to environment actions. observation_to_model_leaves gives a non-dict
// observation as the single "<obs>" leaf, keeps only allowed dict keys, and refuses an env key
// equal to "<obs>". space_data_to_payload converts each space kind, and env_action_from_tensor
// applies integer, binary, saturating and reshape rules per action-space kind. summarize_payload
// renders payloads as short type text. kEveryKey allows every key the tests use, so nothing is
// filtered unless a test passes its own set.
const std::set<std::string> kEveryKey{"<obs>", "image", "state", "extra"};

TEST(ObservationLeaves, WholeDictFilteredAndCollision) {
  const Tensor pixels = f32_tensor({1, 2});
  auto box_leaves = observation_to_model_leaves(ValueTree::box(pixels), box({2}, 0, 1), kEveryKey);
  ASSERT_TRUE(box_leaves);
  ASSERT_EQ(box_leaves->size(), 1u);
  // Equal byte pointers show the box tensor is handed on without a copy.
  EXPECT_EQ(std::get<Tensor>(box_leaves->at("<obs>").value).storage().as_bytes().data(), pixels.storage().as_bytes().data());

  const auto space = *SpaceSpec::dict({{"image", box({2}, 0, 1)}, {"state", box({2}, 0, 1)}});
  std::map<std::string, ValueTree, std::less<>> entries;
  entries.emplace("image", ValueTree::box(pixels));
  entries.emplace("state", ValueTree::box(pixels));
  entries.emplace("extra", ValueTree::discrete(1));
  // Only "state" comes back: it is the one key that is both in the given set and in the dict
  // space.
  auto filtered = observation_to_model_leaves(ValueTree::dict(entries), space, {"state", "extra"});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 1u);
  EXPECT_TRUE(filtered->contains("state"));

  const auto colliding = *SpaceSpec::dict({{"<obs>", box({2}, 0, 1)}});
  std::map<std::string, ValueTree, std::less<>> envelope;
  envelope.emplace("<obs>", ValueTree::box(pixels));
  auto collision = observation_to_model_leaves(ValueTree::dict(envelope), colliding, kEveryKey);
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error(),
            "env observation has a top-level key '<obs>', which collides with the reserved whole-observation envelope "
            "key; rename the env key");
  // A dict value paired with a non-dict space gets its own refusal.
  EXPECT_EQ(observation_to_model_leaves(ValueTree::dict(envelope), box({2}, 0, 1), kEveryKey).error(),
            "dict observation value without a dict space");
}

TEST(ObservationLeaves, SpaceDataByKind) {
  // A discrete value becomes a plain double.
  auto discrete = space_data_to_payload(ValueTree::discrete(3), *SpaceSpec::discrete(5, 0, DType::Int64));
  EXPECT_EQ(std::get<double>(discrete->value), 3.0);

  MultiDiscreteArgs args;
  args.shape = {3};
  args.nvec = {4, 4, 4};
  args.dtype = DType::Int64;
  // A multi-discrete value becomes a tensor that keeps the space's Int64 dtype.
  auto multi = space_data_to_payload(ValueTree::multi_discrete({1, 2, 3}), *SpaceSpec::multi_discrete(args));
  ASSERT_TRUE(multi);
  const Tensor& ints = std::get<Tensor>(multi->value);
  EXPECT_EQ(ints.dtype(), DType::Int64);
  EXPECT_EQ(adapters::tensor_to_f64s(ints), (std::vector<double>{1, 2, 3}));

  auto bits = space_data_to_payload(ValueTree::multi_binary({true, false}),
                                    *SpaceSpec::multi_binary(MultiBinaryArgs::with_len(2)));
  EXPECT_EQ(adapters::tensor_to_f64s(std::get<Tensor>(bits->value)), (std::vector<double>{1, 0}));
  // Three bits against a length-2 space fail; only the message prefix is fixed.
  auto wrong = space_data_to_payload(ValueTree::multi_binary({true, false, true}),
                                     *SpaceSpec::multi_binary(MultiBinaryArgs::with_len(2)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("multibinary observation leaf: ", 0), 0u);

  const auto pair = *SpaceSpec::tuple({box({1}, 0, 1), box({1}, 0, 1)});
  // Three elements against a two-entry tuple space give a two-item list.
  auto tuple = space_data_to_payload(
      ValueTree::tuple({ValueTree::discrete(1), ValueTree::discrete(2), ValueTree::discrete(3)}), pair);
  ASSERT_TRUE(tuple);
  EXPECT_EQ(std::get<adapters::PayloadList>(tuple->value).size(), 2u);
  EXPECT_EQ(space_data_to_payload(ValueTree::tuple({}), box({1}, 0, 1)).error(),
            "tuple observation value without a tuple space");
  // Text becomes a string payload even against a tuple space.
  EXPECT_EQ(std::get<std::string>(space_data_to_payload(ValueTree::text("hi"), pair)->value), "hi");
}

TEST(EnvActions, ByActionSpaceKind) {
  const auto discrete = SpaceSpec::discrete(9, 0, DType::Int64).value();
  // A discrete action reads the first element, so {2, 7} gives 2.
  auto two = env_action_from_tensor(f32_tensor({2.0f, 7.0f}), discrete);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->get_if<DiscreteValue>()->value, 2);
  // Non-integer, empty, NaN and infinite values are refused, with NaN and -inf spelled out in the
  // message.
  const std::pair<Tensor, std::string> refused[] = {
      {f32_tensor({2.5f}), "Discrete action must be an integer, got 2.5"},
      {f32_tensor({}), "Discrete action produced an empty vector"},
      {f32_tensor({NAN}), "Discrete action must be an integer, got NaN"},
      {f32_tensor({-INFINITY}), "Discrete action must be an integer, got -inf"},
  };
  for (const auto& [tensor, message] : refused) {
    auto result = env_action_from_tensor(tensor, discrete);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error(), message);
  }

  // Multi-binary treats any nonzero value as true: 0 and -0 are false, while 0.3 and NaN are true.
  auto bits = env_action_from_tensor(f32_tensor({0.0f, -0.0f, 0.3f, NAN}),
                                     SpaceSpec::multi_binary(MultiBinaryArgs::with_len(4)).value());
  ASSERT_TRUE(bits) << bits.error();
  EXPECT_EQ(bits->get_if<MultiBinaryValue>()->values, (std::vector<bool>{false, false, true, true}));

  MultiDiscreteArgs args;
  args.shape = {2};
  args.nvec = {3, 3};
  args.dtype = DType::Int64;
  std::vector<std::uint8_t> bytes(16);
  const double huge[2] = {1e300, -1e300};
  std::memcpy(bytes.data(), huge, 16);
  // Float64 values of 1e300 and -1e300 saturate to the int64 maximum and minimum.
  auto saturated = env_action_from_tensor(Tensor::from_bytes(bytes, {2}, DType::Float64).value(),
                                          SpaceSpec::multi_discrete(args).value());
  ASSERT_TRUE(saturated) << saturated.error();
  EXPECT_EQ(saturated->get_if<MultiDiscreteValue>()->values,
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}));

  // Four floats become a 2x2 box action cast to the space's Float64 dtype.
  auto box_action = env_action_from_tensor(f32_tensor({1, 2, 3, 4}), box({2, 2}, -5, 5, DType::Float64));
  ASSERT_TRUE(box_action) << box_action.error();
  EXPECT_EQ(box_action->get_if<BoxValue>()->tensor.dtype(), DType::Float64);
  // Six elements cannot fill a 2x2 shape, so the reshape fails.
  auto reshape = env_action_from_tensor(f32_tensor({1, 2, 3, 4, 5, 6}), box({2, 2}, -5, 5));
  ASSERT_FALSE(reshape);
  EXPECT_EQ(reshape.error().rfind("action reshape: ", 0), 0u);
  auto text_space = SpaceSpec::text("ab", 1, 3);
  ASSERT_TRUE(text_space) << text_space.error().to_string();
  auto text = env_action_from_tensor(f32_tensor({1}), *text_space);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "a resolved adapter cannot produce a text/dict/tuple action");
  auto missing = env_action_from_tensor(f32_tensor({1}), std::optional<SpaceSpec>{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "action space spec is missing");
}

TEST(EnvActions, PlanRangeMapThroughTheRoute) {
  auto route = pendulum_route();
  // The route's plan maps the model value -0.25 to the env action -0.5.
  auto action = model_action_to_env_action(route, f32({-0.25f}));
  ASSERT_TRUE(action) << action.error();
  EXPECT_EQ(f64s(*action), std::vector<double>{-0.5});
}

TEST(PayloadSummary, Forms) {
  EXPECT_EQ(summarize_payload(f32(std::vector<float>(12, 0.0f), {3, 2, 2})), "float32[3, 2, 2]");
  EXPECT_EQ(summarize_payload(PayloadValue{std::string("abc")}), "text(len=3)");
  EXPECT_EQ(summarize_payload(PayloadValue{PayloadValue::Bytes{1, 2}}), "bytes(len=2)");
  EXPECT_EQ(summarize_payload(PayloadValue{1.0}), "number");
  EXPECT_EQ(summarize_payload(PayloadValue{adapters::PayloadList{}}), "list(len=0)");
  EXPECT_EQ(summarize_payload(PayloadValue{adapters::PayloadList{PayloadValue{1.0}, PayloadValue{2.0}}}),
            "list(len=2, first=number)");
  adapters::PayloadMap map;
  map.emplace("b", PayloadValue{1.0});
  map.emplace("a", PayloadValue{1.0});
  // Keys print in sorted order, a before b, whatever the insertion order.
  EXPECT_EQ(summarize_payload(PayloadValue{map}), "{a, b}");
}

}  // namespace
}  // namespace tovrel::model::testing
