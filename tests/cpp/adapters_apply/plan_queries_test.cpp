// Plan descriptions and advisories over hand-built plans: each line form of the text.
#include <gtest/gtest.h>

#include "adapters/plan/plan_queries.hpp"

namespace tovrel::adapters {
namespace {

// Builds a one-step path from a single key, so each plan entry prints under that bare name, as
// "cam", "wrist" or "state" in the expected text.
NodePath key(const char* text) { return NodePath({NodeStep::key_step(text)}); }

// Covers each line form that describe writes: an image with every option set, an image with a zero
// source, a state concat of several piece kinds, a bare text input, three kinds of action
// component with a clip, and a dropped note.
TEST(PlanQueries, DescriptionLines) {
  AdapterPlan empty;
  // An empty plan still prints both section headers, and it prints no "dropped:" section because
  // it has no dropped notes.
  EXPECT_EQ(describe(empty), "observation:\naction:");

  AdapterPlan plan;
  ImageInputPlan image;
  image.path = key("cam");
  image.camera_path = key("rgb");
  image.env_layout = ImageLayout::Chw;
  image.normalize = true;
  image.normalize_range = {-1.0, 1.0};
  image.dtype = "float32";
  image.stack = 3;
  image.offsets = std::vector<std::int32_t>{-6, -3, 0};
  // Area crop of 0.25 with side fraction 0.5 in slice mode to 240x320; the line prints the side
  // fraction first, then the area as a percentage (25.0%).
  image.crop = ImageCrop{ImageCrop::Kind::Area, 0.25, 0.5, ImageCrop::Mode::Slice, std::pair{240u, 320u}};
  image.target = std::pair{84u, 84u};
  image.resample = "area";
  image.fit = FitMode::Crop;
  plan.inputs.push_back(image);
  ImageInputPlan blank;
  blank.path = key("wrist");
  blank.zero_source = ZeroImageSource{64, 64, 3};
  plan.inputs.push_back(blank);
  StateInputPlan state;
  state.path = key("state");
  StatePiece source;
  source.source = key("pos");
  source.scale = 2.0;
  source.offset = -0.5;
  source.frame = "world";
  StatePiece zeros;
  // One piece is both constant and marked for an absent role, and it is listed twice below; the
  // state line shows two zeros(3) entries, and the advisory counts 2 zero-filled components.
  zeros.constant = zeros.absent_role = true;
  zeros.width = 3;
  StatePiece constant;
  constant.constant = true;
  constant.width = 2;
  constant.fill = 1.0;
  state.pieces = {source, zeros, zeros, constant};
  state.pad_to = 16;
  plan.inputs.push_back(state);
  // A text input with no role and no fill prints as "fill None"; it adds no advisory and no
  // observation key.
  plan.inputs.push_back(TextInputPlan{key("t"), std::nullopt, std::nullopt, false});
  ActionComponentPlan gripper;
  // A filled component with a role prints "fill 0" plus a note and gets an advisory; the opaque
  // one has no role, so its line is labelled by its width and shows its own fill of 0.5.
  gripper.fill_source = true;
  gripper.role = "action/gripper";
  gripper.dim = 3;
  ActionComponentPlan opaque;
  opaque.fill_source = true;
  opaque.dim = 1;
  opaque.fill = 0.5;
  ActionComponentPlan arm;
  arm.role = "action/arm";
  arm.model_end = 4;
  arm.model_encoding = RotationEncoding::QuatXyzw;
  arm.env_encoding = RotationEncoding::Rot6d;
  arm.env_scale = 2.0;
  arm.binary = true;
  arm.reference = "current";
  plan.action.components = {gripper, opaque, arm};
  plan.action.clip = ValueRange{-1, 1};
  plan.dropped = {{"first note", AdvisorySeverity::Info}};

  EXPECT_EQ(describe(plan),
            "observation:\n"
            "  cam <- image rgb (chw->hwc, crop 0.500 (slice) (crop 25.0% area) -> 240x320, resize 84x84 (area), "
            "normalize [-1, 1], float32, stack 3 @[-6,-3,0])\n"
            "  wrist <- zeros(64x64x3)\n"
            "  state <- concat(pos (*2.0 -0.5)@world, zeros(3), zeros(3), const(2)=1.0), pad to 16\n"
            "  t <- text fill None\n"
            "action:\n"
            "  action/gripper <- fill 0 (3d; model did not output this optional role)\n"
            "  (opaque 1d) <- fill 0.5\n"
            "  action/arm <- model[0:4] (quat_xyzw->rot6d) (*2) (sign)~current\n"
            "  clip to (-1.0, 1.0)\n"
            "dropped:\n"
            "  first note");

  // The expected order puts the dropped note first, then one message per flagged input in plan
  // order, then the action component.
  std::vector<std::string> texts;
  for (const Advisory& advisory : advisories(plan)) texts.push_back(advisory.message);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "first note", "image cam: aspect crop drops edge pixels",
                       "image wrist: the env provides no source camera; using a blank (zero) frame",
                       "state state: 2 component(s) zero-filled for an absent env role",
                       "action action/gripper: the model does not output this optional role; fabricating 3 dim(s) of 0"}));
  // Only the keys read from the observation are collected: the camera path "rgb" and the state
  // piece source "pos", not the input names cam, state or t.
  EXPECT_EQ(referenced_obs_keys(plan), (std::set<std::string>{"pos", "rgb"}));
}

}  // namespace
}  // namespace tovrel::adapters
