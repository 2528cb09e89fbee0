// State assembly: pieces, slices, selection, maps, padding, dtype, reshape and containers.
#include <gtest/gtest.h>

#include <cstring>

#include "adapters/apply/state_assembly.hpp"
#include "adapters/apply/value_casts.hpp"

namespace tovrel::adapters {
namespace {

// Packs floats into a one-dimensional Float32 tensor by copying 4 bytes per value; the from_bytes
// result is dereferenced unchecked.
PayloadValue vec(std::vector<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return PayloadValue{*Tensor::from_bytes(std::move(bytes), {static_cast<std::int64_t>(values.size())}, DType::Float32)};
}

// A piece that reads one top-level key of the observation map and has every other setting at its
// default.
StatePiece read(const char* key) {
  StatePiece piece;
  piece.source = NodePath({NodeStep::key_step(key)});
  return piece;
}

// Assumes the assembly succeeded and produced a Tensor, and widens its values to double for
// comparison.
std::vector<double> values_of(const std::expected<PayloadValue, std::string>& result) {
  return tensor_to_f64s(std::get<Tensor>(result->value));
}

TEST(StateAssembly, PiecesAndMaps) {
  ObservationMap obs;
  obs["x"] = vec({-1, 0, 1});
  obs["six"] = vec({0, 1, 2, 3, 4, 5});
  StateInputPlan plan;
  StatePiece constant;
  constant.constant = true;
  constant.width = 2;
  constant.fill = 1.0;
  StatePiece mapped = read("x");
  // The map [-1, 1] to [0, 1] sends -1, 0 and 1 to 0, 0.5 and 1. After the two constant ones, the
  // expected state is {1, 1, 0, 0.5, 1}.
  mapped.source_range = {{-1, 1}};
  mapped.target_range = {{0, 1}};
  mapped.output_width = 3;
  plan.pieces = {constant, mapped};
  EXPECT_EQ(values_of(assemble_state(plan, obs)), (std::vector<double>{1, 1, 0, 0.5, 1}));

  // An empty error means the case must succeed with exactly the values in want.
  struct Case {
    std::function<void(StatePiece&, StateInputPlan&)> edit;
    std::string error;
    std::vector<double> want;
  };
  // Each case edits one piece reading "six" (values 0 to 5) in a plan whose path "in" appears in
  // the error messages.
  const Case cases[] = {
      {[](StatePiece& p, StateInputPlan&) { p.start = 4; p.field_width = 3; },
       "state layout field 'six' needs indices [4, 7) but the runtime observation has only 6 elements", {}},
      {[](StatePiece& p, StateInputPlan&) { p.start = 4; p.field_width = 2; }, "", {4, 5}},
      {[](StatePiece& p, StateInputPlan&) { p.width = 3; }, "", {0, 1, 2}},
      {[](StatePiece& p, StateInputPlan&) { p.index = 9; p.output_width = 1; },
       "state piece 'six' resolved to 1 dims but the runtime observation yields 0", {}},
      {[](StatePiece& p, StateInputPlan&) { p.source_range = {{2, 2}}; p.target_range = {{0, 1}}; },
       "source range for an affine map has zero width", {}},
      {[](StatePiece& p, StateInputPlan&) { p.source_range = {{2, 2}}; p.target_range = {{2, 2}}; p.width = 1; }, "", {0}},
      {[](StatePiece& p, StateInputPlan&) { p.scale = 2; p.width = 2; }, "", {0, 2}},
      {[](StatePiece& p, StateInputPlan&) { p.offset = 0.5; p.width = 2; }, "", {0.5, 1.5}},
      {[](StatePiece& p, StateInputPlan& s) { s.pad_to = 8; }, "", {0, 1, 2, 3, 4, 5, 0, 0}},
      {[](StatePiece& p, StateInputPlan& s) { s.pad_to = 4; }, "state for 'in' has 6 dims, more than pad_to=4", {}},
      {[](StatePiece& p, StateInputPlan& s) { s.dtype = "float128"; }, "unsupported state dtype \"float128\"", {}},
      {[](StatePiece& p, StateInputPlan& s) { s.dtype = "int32"; p.scale = 0.5; }, "cannot cast non-integral value 0.5 to int32", {}},
      {[](StatePiece& p, StateInputPlan& s) { s.reshape = std::vector<std::int64_t>{4, -1}; }, "cannot reshape 6 elements into [4, -1]", {}},
      {[](StatePiece& p, StateInputPlan& s) { s.reshape = std::vector<std::int64_t>{-1, -1}; }, "reshape allows at most one -1 dimension", {}},
      {[](StatePiece& p, StateInputPlan& s) { s.reshape = std::vector<std::int64_t>{0, -1}; }, "cannot reshape 6 elements into [0, -1]", {}},
      {[](StatePiece& p, StateInputPlan& s) { s.reshape = std::vector<std::int64_t>{-2}; }, "invalid reshape dimension -2", {}},
  };
  // Each case starts from a fresh plan and piece, so one case's edits never carry into the next.
  for (const Case& c : cases) {
    StateInputPlan one;
    one.path = NodePath({NodeStep::key_step("in")});
    StatePiece piece = read("six");
    c.edit(piece, one);
    one.pieces = {piece};
    auto result = assemble_state(one, obs);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(values_of(result), c.want);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// An identity quaternion turned into Rot6d gives six values; reshape [2, -1] infers the second
// dimension as 6 / 2 = 3.
TEST(StateAssembly, RotationReshapeAndList) {
  ObservationMap obs;
  obs["q"] = vec({0, 0, 0, 1});
  StateInputPlan plan;
  StatePiece turned = read("q");
  turned.from_encoding = RotationEncoding::QuatXyzw;
  turned.to_encoding = RotationEncoding::Rot6d;
  plan.pieces = {turned};
  plan.reshape = std::vector<std::int64_t>{2, -1};
  auto shaped = assemble_state(plan, obs);
  ASSERT_TRUE(shaped) << shaped.error();
  EXPECT_EQ(std::get<Tensor>(shaped->value).shape()[1], 3);
  EXPECT_EQ(values_of(shaped), (std::vector<double>{1, 0, 0, 0, 1, 0}));
  // With as_list the same six values come back as a PayloadList with six entries.
  plan.as_list = true;
  auto listed = assemble_state(plan, obs);
  EXPECT_EQ(std::get<PayloadList>(listed->value).size(), 6u);
  // A three-element quaternion fails inside the rotation conversion, and that error is passed
  // through unchanged by assemble_state.
  obs["q"] = vec({0, 0, 1});
  EXPECT_EQ(assemble_state(plan, obs).error(), "expected 4-element quat_xyzw rotation, got shape (3,)");
}

}  // namespace
}  // namespace tovrel::adapters
