// Space views and the join of environment tags with their spaces.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "adapters/join/join.hpp"

namespace tovrel::adapters {
namespace {

// Builds a Box whose bounds are one low and one high shared by every element, and records a test
// failure if the spec is refused.
SpaceSpec box(std::vector<std::int64_t> shape, double low, double high, DType dtype = DType::Float32) {
  auto spec = SpaceSpec::box_space(std::move(shape), UniformBounds{low, high}, dtype);
  EXPECT_TRUE(spec.has_value());
  return *spec;
}

// A one-dimensional float64 Box with one bound pair per element. Its length is taken from low, so
// low and high must be the same size.
SpaceSpec elementwise_box(std::vector<double> low, std::vector<double> high) {
  const auto n = static_cast<std::int64_t>(low.size());
  auto spec = SpaceSpec::box_space({n}, ElementwiseBounds{std::move(low), std::move(high)}, DType::Float64);
  EXPECT_TRUE(spec.has_value());
  return *spec;
}

// Unwraps a built spec, printing the validation error on refusal and falling back to a default
// SpaceSpec so the test goes on with the failure recorded.
SpaceSpec made(std::expected<SpaceSpec, ValidationError> spec) {
  EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().to_string());
  return spec ? *spec : SpaceSpec{};
}

SpaceSpec dict(std::map<std::string, SpaceSpec> entries) { return made(SpaceSpec::dict(std::move(entries))); }

// Splices the observation tags and the action component list into
// {"observation":…,"action":{"components":…}} and parses it. Components default to an empty list.
EnvTags tags(std::string_view observation, std::string_view components = "[]") {
  auto parsed = parse_env_tags("{\"observation\":" + std::string(observation) +
                               ",\"action\":{\"components\":" + std::string(components) + "}}");
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : EnvTags{};
}

// The join's failure message, or "OK" followed by its advisories, one per line.
std::string joined(const EnvTags& env_tags, const SpaceSpec& observation, const SpaceSpec& action) {
  // Both spaces pass through SpaceView first, the same path a spec from the wire takes before
  // joining.
  auto result = join(env_tags, SpaceView::from_space_spec(observation), SpaceView::from_space_spec(action));
  if (!result) return result.error().message();
  std::string out = "OK";
  // Each advisory goes on its own line after "OK", so a clean join compares equal to exactly "OK".
  for (const Advisory& advisory : result->advisories) out += "\n" + advisory.message;
  return out;
}

// Enough actuators of the widest count to overflow 32 bits when summed.
std::string many_widest_actuators(int count) {
  std::string out = "[";
  // Each dim is 2^24. With 257 of them the sum is 257 × 2^24, which is past 2^32 − 1.
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string(R"({"dim":16777216})");
  return out + "]";
}

TEST(SpaceViews, BoundsKindsAndStructure) {
  // A uniform bound stays as one-element low and high vectors rather than being repeated across
  // the shape of 3.
  const SpaceView uniform = SpaceView::from_space_spec(box({3}, -1, 1));
  EXPECT_EQ(uniform.kind, SpaceViewKind::Box);
  EXPECT_EQ(uniform.dtype, "float32");
  EXPECT_EQ(uniform.low, std::vector<double>{-1});
  EXPECT_EQ(uniform.high, std::vector<double>{1});

  SpaceSpec typed;
  typed.shape = {2};
  typed.dtype = DType::Uint64;
  std::vector<std::uint8_t> max_bytes(8, 0xFF);
  // Typed bounds are raw bytes decoded by dtype. Three bytes are not a whole number of 8-byte
  // uint64 values, so low decodes to nothing, while eight 0xFF bytes give one value.
  typed.kind = BoxKind{TypedUniformBounds{{1, 2, 3}, max_bytes}};
  const SpaceView view = SpaceView::from_space_spec(typed);
  EXPECT_FALSE(view.low.has_value());  // three bytes are no uint64
  ASSERT_TRUE(view.high.has_value());
  // 2^64 − 1 has no exact double, and converting it rounds up to 2^64.
  EXPECT_EQ(view.high->front(), 18446744073709551616.0);

  EXPECT_EQ(decode_typed_bounds(std::vector<std::uint8_t>{0, 1}, DType::Bool), (std::vector<double>{0, 1}));
  // An Unspecified dtype has no width to decode by, so any bytes give no value.
  EXPECT_FALSE(decode_typed_bounds(std::vector<std::uint8_t>{0}, DType::Unspecified).has_value());

  const SpaceView discrete = SpaceView::from_space_spec(made(SpaceSpec::discrete(5, 2, DType::Int64)));
  EXPECT_EQ(discrete.kind, SpaceViewKind::Discrete);
  // A Discrete view is scalar: it has an empty shape and carries no Box bounds.
  EXPECT_TRUE(discrete.shape.empty());
  EXPECT_FALSE(discrete.low.has_value());

  SpaceSpec missing;
  missing.shape = {4};
  missing.dtype = DType::Int8;
  const SpaceView missing_view = SpaceView::from_space_spec(missing);
  // A spec with shape and dtype but no kind becomes a Missing view that still reports both.
  EXPECT_EQ(missing_view.kind, SpaceViewKind::Missing);
  EXPECT_EQ(missing_view.dtype, "int8");
  EXPECT_EQ(missing_view.shape, std::vector<std::int64_t>{4});

  SpaceSpec wire_dict;  // a Dict from the wire keeps the order its keys arrived in
  wire_dict.kind = DictKind{{"b", "a"}, {box({1}, 0, 1), made(SpaceSpec::text("", 1, 4))}};
  const SpaceView dict_view = SpaceView::from_space_spec(wire_dict);
  EXPECT_EQ(dict_view.keys, (std::vector<std::string>{"b", "a"}));
  // Child order follows the key order, so index 1 is the Text space under "a".
  EXPECT_EQ(dict_view.children[1].kind, SpaceViewKind::Text);
}

TEST(Join, ObservationFailuresAndAdvisories) {
  // The action is a width-2 Box, matched below by a single dim-2 component, so every outcome in
  // this test comes from the observation side.
  const SpaceSpec action = box({2}, -1, 1);
  const SpaceSpec camera_and_state =
      dict({{"cam", box({3, 84, 84}, 0, 255, DType::Uint8)}, {"state", box({7}, -1, 1)}});
  struct Case {
    const char* name;
    SpaceSpec observation;
    std::string observation_tags;
    std::string result;
  };
  // The cam shape is channel-first. Under the default hwc layout, 3,84,84 reads as 84 channels,
  // which only draws an advisory; the join still succeeds. Tags with no keys at a Dict root are a
  // leaf and are named "<root>", and a path below a tuple is written like obs[0].b. Role "front"
  // draws the registry advisory, while the x/ prefixed role does not. In "first rotation entry",
  // width 4 would fit quat_xyzw, but rot6d is checked because it is the first rotation name after
  // the unrecognised "mine".
  const Case cases[] = {
      {"layout hint", camera_and_state, R"({"cam":{"type":"image","role":"image/primary"}})",
       "OK\nimage \"image/primary\": shape implies 84 channels under layout=hwc; this looks like chw \xe2\x80\x94 "
       "declare layout=\"chw\" if so"},
      {"chw fits", camera_and_state, R"({"cam":{"type":"image","role":"image/primary","layout":"chw"}})", "OK"},
      {"unregistered role", camera_and_state,
       R"({"cam":{"type":"image","role":"front","layout":"chw"},"state":{"type":"state","role":"x/s"}})",
       "OK\nrole \"front\" is not in the role registry; it resolves only when the env and model agree on its exact "
       "string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no "
       "model reads -- use a role-less (opaque) actuator"},
      {"image on a vector", camera_and_state, R"({"state":{"type":"image","role":"image/primary"}})",
       "observation \"state\" is tagged as an image (3-D Box) but the space is a 1-D Box"},
      {"missing key", camera_and_state, R"({"depth":{"type":"image","role":"image/primary"}})",
       "observation key \"depth\" does not resolve to a leaf of the observation space"},
      {"leaf at a dict root", camera_and_state, R"({"type":"image","role":"image/primary"})",
       "observation \"<root>\" is tagged as an image (3-D Box) but the space is a Dict space"},
      {"empty dict on a box", box({2}, 0, 1), "{}", "observation \"<root>\" is tagged as a Dict space but the space is a 1-D Box"},
      {"tuple arity", made(SpaceSpec::tuple({box({1}, 0, 1), box({1}, 0, 1), box({1}, 0, 1)})),
       R"([{"type":"state","role":"a"},{"type":"state","role":"b"}])",
       "observation tuple at \"<root>\" declares 2 item(s) but the space has 3"},
      {"key below a tuple", dict({{"obs", made(SpaceSpec::tuple({dict({{"a", box({1}, 0, 1)}})}))}}),
       R"({"obs":[{"b":{"type":"state","role":"x/b"}}]})",
       "observation key \"obs[0].b\" does not resolve to a leaf of the observation space"},
      {"state on text", made(SpaceSpec::text("", 1, 8)), R"({"type":"state","role":"x/s"})",
       "observation \"<root>\" is tagged as a numeric state but the space is a Text space"},
      {"text on box", box({1}, 0, 1), R"({"type":"text","role":"text/instruction"})",
       "observation \"<root>\" is tagged as a text space but the space is a 1-D Box"},
      {"discrete state", made(SpaceSpec::discrete(3, 0, DType::Int64)), R"({"type":"state","role":"proprio/gripper"})", "OK"},
      {"first rotation entry", box({4}, -1, 1), R"({"type":"state","role":"x/q","encoding":["mine","rot6d","quat_xyzw"]})",
       "state \"<root>\" declares encoding rot6d (6 dims) but the space width is 4"},
      {"layout sum", box({8}, -1, 1), R"({"type":"split","fields":[{"role":"x/a","dim":3},{"role":"x/b","dim":4}]})",
       "state layout for \"<root>\" sums to 7 dims but the space width is 8"},
      {"role width", box({4}, -1, 1), R"({"type":"state","role":"proprio/eef_pos"})",
       "\"<root>\" declares role \"proprio/eef_pos\", which is 3-D by convention, but its width is 4"},
      {"range within tolerance", box({2}, 0, 1.0000005), R"({"type":"state","role":"x/s","range":[0,1]})", "OK"},
      {"range disagrees", box({2}, 0, 2), R"({"type":"state","role":"x/s","range":[0,1]})",
       "\"<root>\" tag range (0.0, 1.0) disagrees with the space's finite bounds (0.0, 2.0)"},
      {"elementwise window differs", elementwise_box({0, 0, -5}, {1, 1, 5}),
       R"({"type":"split","fields":[{"role":"x/a","dim":1,"range":[0,1]},{"role":"x/b","dim":2,"range":[7,9]}]})",
       "OK"},
      {"elementwise window agrees", elementwise_box({0, -5, -5}, {1, 5, 5}),
       R"({"type":"split","fields":[{"dim":1},{"role":"x/b","dim":2,"range":[-5,6]}]})",
       "\"<root>\" tag range (-5.0, 6.0) disagrees with the space's finite bounds (-5.0, 5.0)"},
      {"large bounds in exponent form", box({1}, -1e20, 1e20), R"({"type":"state","role":"x/s","range":[0,1]})",
       "\"<root>\" tag range (0.0, 1.0) disagrees with the space's finite bounds (-1e20, 1e20)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(tags(c.observation_tags, R"([{"dim":2}])"), c.observation, action), c.result) << c.name;
  }
}

TEST(Join, ActionSide) {
  // An empty Dict with "{}" observation tags always fits, so only the action side can fail.
  const SpaceSpec observation = dict({});
  struct Case {
    const char* name;
    SpaceSpec action;
    std::string components;
    std::string result;
  };
  // A 2×3 Box counts as flat with width 6. A custom encoding object takes its width from its base,
  // here 4 for quat_wxyz. The role-less second actuator in the last case draws no advisory, only
  // "grip" does.
  const Case cases[] = {
      {"discrete", made(SpaceSpec::discrete(3, 0, DType::Int64)), "[]",
       "the action space must be a flat Box but it is a Discrete space"},
      {"2x3 box", box({2, 3}, -1, 1), R"([{"role":"x/a","dim":6}])", "OK"},
      {"dims sum", box({3}, -1, 1), R"([{"dim":2}])", "action component dims sum to 2 but the action space width is 3"},
      {"dims overflow", box({3}, -1, 1), many_widest_actuators(257), "action component dims overflow u32"},
      {"role width", box({4}, -1, 1), R"([{"role":"proprio/eef_pos","dim":4}])",
       "\"proprio/eef_pos\" declares role \"proprio/eef_pos\", which is 3-D by convention, but its width is 4"},
      {"custom base width", box({3}, -1, 1), R"([{"role":"x/r","dim":3,"encoding":{"base":"quat_wxyz","to_base":"t"}}])",
       "action component \"x/r\" declares encoding quat_wxyz (4 dims) but its dim is 3"},
      {"range", box({1}, -1, 1), R"([{"role":"x/g","dim":1,"range":[0,1]}])",
       "\"x/g\" tag range (0.0, 1.0) disagrees with the space's finite bounds (-1.0, 1.0)"},
      {"unregistered actuator", box({2}, -1, 1), R"([{"role":"grip","dim":1},{"dim":1}])",
       "OK\nrole \"grip\" is not in the role registry; it resolves only when the env and model agree on its exact "
       "string. Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no "
       "model reads -- use a role-less (opaque) actuator"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(tags("{}", c.components), observation, c.action), c.result) << c.name;

  // A successful join returns the actuators. The one with a role gets its range from the space
  // bounds, (-1,1).
  auto result = join(tags("{}", R"([{"role":"x/a","dim":2},{"dim":1}])"), SpaceView::from_space_spec(observation),
                     SpaceView::from_space_spec(box({3}, -1, 1)));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->actuators.size(), 2u);
  EXPECT_EQ(result->actuators[0].range, (SpecRange{-1, 1}));
  EXPECT_FALSE(result->actuators[1].range.has_value());  // role-less actuators are copied unchanged
}

TEST(Join, BindsLeavesAndReportsTheFirstFailure) {
  // Under the default hwc layout, cam's 64,48,3 reads as height 64, width 48 and 3 channels. The
  // state split's role-less field has dim 1 at offset 2, so x/b starts at offset 3.
  const SpaceSpec observation = dict({{"cam", box({64, 48, 3}, 0, 255, DType::Uint8)},
                                      {"state", elementwise_box({-1, -1, 0, 0}, {1, 1, 1, 1})},
                                      {"what", made(SpaceSpec::text("", 1, 16))},
                                      {"odd", box({1}, 0, 1)}});
  auto result = join(tags(R"({"cam":{"type":"image","role":"image/primary","upside_down":true},
                              "state":{"type":"split","fields":[{"role":"x/a","dim":2},{"dim":1},{"role":"x/b","dim":1,"frame":"world"}]},
                              "what":{"type":"text","role":"text/instruction"},"odd":{"type":"thermal","role":"x/t"}})",
                          R"([{"dim":1}])"),
                     SpaceView::from_space_spec(observation), SpaceView::from_space_spec(box({1}, -1, 1)));
  ASSERT_TRUE(result) << result.error().message();
  // There are four leaves: the image, the two role-carrying state fields and the text. The
  // role-less field is not a leaf, and the unknown "thermal" type is listed under unrecognized
  // instead of being bound.
  ASSERT_EQ(result->leaves.size(), 4u);
  const auto& image = std::get<JoinedImage>(result->leaves[0]);
  EXPECT_EQ(image.path.to_string(), "cam");
  EXPECT_EQ((std::array{image.height, image.width, image.channels}), (std::array{64u, 48u, 3u}));
  EXPECT_TRUE(image.upside_down);
  EXPECT_EQ(image.bounds, (SpecRange{0, 255}));
  const auto& first = std::get<JoinedState>(result->leaves[1]);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.width, 2u);
  // A state field's range comes from the elementwise bounds of its own slice: elements 0–1 give
  // (-1,1), and element 3 gives (0,1).
  EXPECT_EQ(first.range, (SpecRange{-1, 1}));
  const auto& second = std::get<JoinedState>(result->leaves[2]);
  EXPECT_EQ(second.offset, 3u);
  EXPECT_EQ(second.frame, "world");
  EXPECT_EQ(second.range, (SpecRange{0, 1}));
  EXPECT_TRUE(std::holds_alternative<JoinedText>(result->leaves[3]));
  ASSERT_EQ(result->unrecognized.size(), 1u);
  EXPECT_EQ(result->unrecognized[0].kind_name, "thermal");
  EXPECT_EQ(result->unrecognized[0].role, "x/t");

  // Observation and action both wrong: only the observation is reported.
  EXPECT_EQ(joined(tags(R"({"nope":{"type":"text","role":"t"}})", R"([{"dim":5}])"), observation, box({1}, 0, 1)),
            "observation key \"nope\" does not resolve to a leaf of the observation space");
}

}  // namespace
}  // namespace tovrel::adapters
