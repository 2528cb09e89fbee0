// Action application: fills, slices, rotations, range maps, stages, sign, clips.
#include <gtest/gtest.h>

#include "adapters/apply/action_application.hpp"
#include "adapters/apply/value_casts.hpp"

namespace tovrel::adapters {
namespace {

// Builds the model action as a list of numeric payload values, one per double.
PayloadValue numbers(std::vector<double> values) {
  PayloadList list;
  for (double v : values) list.push_back(PayloadValue{v});
  return PayloadValue{std::move(list)};
}

// Applies the plan and flattens the resulting tensor to doubles. On failure it logs the error and
// returns an empty vector so the comparison fails visibly.
std::vector<double> run(const ActionPlan& plan, std::vector<double> action) {
  auto out = apply_action_plan(plan, numbers(std::move(action)));
  EXPECT_TRUE(out) << out.error();
  return out ? tensor_to_f64s(*out) : std::vector<double>{};
}

// A component reading the half-open model slice [start, end); mapped(0, 2) consumes two values.
ActionComponentPlan mapped(std::uint32_t start, std::uint32_t end) {
  ActionComponentPlan c;
  c.model_start = start;
  c.model_end = end;
  return c;
}

TEST(ActionApplication, WorkedCases) {
  ActionPlan plan;
  plan.model_dims = 7;
  // The model dimension check runs before any component, so 6 values against model_dims 7 fail at
  // once.
  EXPECT_EQ(apply_action_plan(plan, numbers({1, 2, 3, 4, 5, 6})).error(), "expected 7-dim model action, got shape (6,)");

  ActionPlan fill;
  ActionComponentPlan constant;
  // A fill component emits dim copies of fill without reading the action. Here the component's own
  // clip leaves 0.5 as is, while the plan-level clip cuts it to 0.25.
  constant.fill_source = true;
  constant.dim = 3;
  constant.fill = 0.5;
  constant.clip = ValueRange{0, 0.1};
  fill.components = {constant};
  EXPECT_EQ(run(fill, {}), (std::vector<double>{0.5, 0.5, 0.5}));
  fill.clip = ValueRange{0, 0.25};
  EXPECT_EQ(run(fill, {}), (std::vector<double>{0.25, 0.25, 0.25}));

  ActionPlan ranged;
  ranged.model_dims = 2;
  ActionComponentPlan map = mapped(0, 2);
  map.model_range = ValueRange{-1, 1};
  map.env_range = ValueRange{0, 255};
  ranged.components = {map};
  // The affine map takes [-1, 1] to [0, 255]: 0 maps to (0+1)/2*255 = 127.5 and -1 maps to 0.
  EXPECT_EQ(run(ranged, {0, -1}), (std::vector<double>{127.5, 0}));
  // A source range 1e-12 wide is treated as zero width and refused instead of dividing by it.
  ranged.components[0].model_range = ValueRange{1.0, 1.0 + 1e-12};
  EXPECT_EQ(apply_action_plan(ranged, numbers({0, 0})).error(), "source range for an affine map has zero width");

  ActionPlan sign;
  sign.model_dims = 4;
  ActionComponentPlan binary = mapped(0, 4);
  binary.binary = true;
  sign.components = {binary};
  // Without a threshold, the sign maps positive to 1 and negative to -1; 0 stays 0 and -0.0 keeps
  // its sign bit.
  const auto signs = run(sign, {0.3, 0, -0.0, -2});
  EXPECT_EQ(signs, (std::vector<double>{1, 0, -0.0, -1}));
  EXPECT_TRUE(std::signbit(signs[2]));
  sign.model_dims = 3;
  sign.components[0] = mapped(0, 3);
  sign.components[0].binary = true;
  // With a threshold, values below it give -1 and values at or above give 1: 0.3 gives -1, 0.5
  // gives 1, 0.9 gives 1.
  sign.components[0].env_threshold = 0.5;
  EXPECT_EQ(run(sign, {0.3, 0.5, 0.9}), (std::vector<double>{-1, 1, 1}));
  sign.model_dims = 1;
  sign.components[0] = mapped(0, 1);
  sign.components[0].binary = true;
  // 0.2 signs to 1 and inversion flips it to -1.
  sign.components[0].env_invert = true;
  EXPECT_EQ(run(sign, {0.2}), (std::vector<double>{-1}));

  ActionPlan turn;
  turn.model_dims = 4;
  ActionComponentPlan quat = mapped(0, 4);
  quat.model_encoding = RotationEncoding::QuatXyzw;
  quat.env_encoding = RotationEncoding::Rot6d;
  turn.components = {quat};
  // The identity quaternion in xyzw order becomes the first two identity columns in rot6d.
  EXPECT_EQ(run(turn, {0, 0, 0, 1}), (std::vector<double>{1, 0, 0, 0, 1, 0}));

  ActionPlan empty;
  // A plan with no components and zero model dims accepts an empty action and yields a length-0
  // tensor.
  auto nothing = apply_action_plan(empty, numbers({}));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->shape()[0], 0);
}

}  // namespace
}  // namespace tovrel::adapters
