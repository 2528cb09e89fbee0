// Image and state input resolution: camera binding and fallback, zero frames, fit and frame
// window refusals, slice sizes; state encodings, widths, indices and zero fills.
#include <gtest/gtest.h>

#include "adapters/plan/resolve.hpp"

namespace tovrel::adapters {
namespace {

// An env camera found at key "cam" in HWC layout, with the given role and size; its remaining
// flags are false or unset.
JoinedImage camera(const char* role, std::uint32_t h, std::uint32_t w, std::uint32_t c = 3) {
  return JoinedImage{NodePath({NodeStep::key_step("cam")}), role, h, w, c, ImageLayout::Hwc, false, std::nullopt};
}

// Appends fields after "type":"image" in a model spec with no output components and returns its
// single input leaf, so fields must start with a comma.
Image image_leaf(const std::string& fields) {
  auto spec = parse_model_spec(R"({"input":{"type":"image")" + fields + R"(},"output":{"components":[]}})");
  EXPECT_TRUE(spec) << spec.error();
  return std::get<Image>(*spec->input.leaf());
}

// The same wrapper for a state leaf; components is a JSON array of bare role names or objects.
StateWire state_leaf(const std::string& components) {
  auto spec = parse_model_spec(R"({"input":{"type":"state","components":)" + components + R"(},"output":{"components":[]}})");
  EXPECT_TRUE(spec) << spec.error();
  return std::get<StateWire>(*spec->input.leaf());
}

// The model input path, quoted as "in" in every error message below.
const NodePath kInput({NodeStep::key_step("in")});

// Every case resolves against a single env camera, image/primary at 480x640x3. An empty expected
// error means the case must resolve.
TEST(ResolveImage, CasesInCheckOrder) {
  const ImageRoleMap one{{"image/primary", camera("image/primary", 480, 640)}};
  struct Case {
    std::string fields;
    std::string error;  // empty: resolves
  };
  // image/secondary resolves by falling back to the sole camera, but image/secondary_2 and mycam
  // do not. A height alone (224x640 against 480x640) changes the aspect and needs a fit. 720x960
  // upscales and is refused with pad alone or with crop then pad, while 512x512 with stretch then
  // pad resolves. Offsets [-127, 0] span 128 frames and are allowed; [-128, 0] span 129 and are
  // refused.
  const Case cases[] = {
      {R"(,"role":"image/secondary")", ""},
      {R"(,"role":"image/secondary_2")",
       "model input \"in\" wants an image with role \"image/secondary_2\" but the env offers [\"image/primary\"]"},
      {R"(,"role":"mycam")", "model input \"in\" wants an image with role \"mycam\" but the env offers [\"image/primary\"]"},
      {R"(,"role":"image/primary","fill":3)",
       "model input \"in\": fill only applies to an optional camera; set optional or drop fill"},
      {R"(,"role":"image/primary","resample":"nearest")",
       "model input \"in\": unsupported resample \"nearest\"; expected one of [\"bilinear\", \"bilinear_aa\", "
       "\"bicubic_aa\", \"lanczos3_aa\", \"area\"]"},
      {R"(,"role":"image/primary","channels":1)",
       "model input \"in\": expects 1 channel(s) but the env image has 3; the adapter does not convert between channel "
       "counts (e.g. RGB vs grayscale)"},
      {R"(,"role":"image/primary","height":224)",
       "model input \"in\": target 224x640 changes the env's 480x640 aspect ratio; set fit to 'stretch', 'crop', or 'pad'"},
      {R"(,"role":"image/primary","height":224,"width":224,"fit":["stretch"])", ""},
      {R"(,"role":"image/primary","height":720,"width":960,"fit":["pad"])",
       "model input \"in\": target 720x960 upscales the env's 480x640 image; set allow_upscale to interpolate detail "
       "that is not there"},
      {R"(,"role":"image/primary","height":720,"width":960,"fit":["crop","pad"])",
       "model input \"in\": target 720x960 upscales the env's 480x640 image; set allow_upscale to interpolate detail "
       "that is not there"},
      {R"(,"role":"image/primary","height":512,"width":512,"fit":["stretch","pad"])", ""},
      {R"(,"role":"image/primary","crop":0.5,"crop_area":0.25)",
       "model input \"in\": pass crop (a side fraction) or crop_area (an area fraction), not both"},
      {R"(,"role":"image/primary","stack":3,"offsets":[-1,0])",
       "model input \"in\": stack=3 disagrees with 2 offset(s) [-1, 0];                  a frame window declares both "
       "and they are never inferred from each other"},
      {R"(,"role":"image/primary","stack":2,"offsets":[-2,-1])",
       "model input \"in\": offsets must be non-positive and strictly increasing,                  ending at 0 (the "
       "current frame), got [-2, -1]"},
      {R"(,"role":"image/primary","stack":2,"offsets":[-128,0])",
       "model input \"in\": stack=2 over offsets [-128, 0] spans 129 consecutive                  frames, more than the "
       "128 a window may hold"},
      {R"(,"role":"image/primary","stack":2,"offsets":[-127,0])", ""},
      {R"(,"role":"image/primary","stack_pad":"black")",
       "model input \"in\": stack_pad only applies to a stacked image;                  set stack > 1 or drop stack_pad"},
      {R"(,"role":"image/primary","render":[480,600])",
       "model input \"in\": declares render 480x600 but the bound camera \"image/primary\" renders 480x640"},
  };
  // Each case runs alone, with an empty map of unrecognised roles.
  for (const Case& c : cases) {
    auto plan = resolve_image(image_leaf(c.fields), kInput, one, {});
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << c.fields << ": " << plan.error();
    } else {
      ASSERT_FALSE(plan) << c.fields;
      EXPECT_EQ(plan.error(), c.error);
    }
  }
  // The fallback records both the role that was asked for and the camera it was bound to instead.
  auto fallback = resolve_image(image_leaf(R"(,"role":"image/secondary")"), kInput, one, {});
  EXPECT_EQ(fallback->role_fallback, (std::pair<std::string, std::string>{"image/secondary", "image/primary"}));
  auto pad = resolve_image(image_leaf(R"(,"role":"image/primary","height":512,"width":512,"fit":["stretch","pad"])"),
                           kInput, one, {});
  // With stretch then pad declared for 512x512, the plan records Pad, not the first-listed
  // stretch.
  EXPECT_EQ(pad->fit, FitMode::Pad);
  // crop_area 0.25 keeps a side fraction of 0.5, so 480x640 slices to 240x320, and each frame
  // takes 240 * 320 * 3 = 230400 bytes.
  auto slice = resolve_image(image_leaf(R"(,"role":"image/primary","crop_area":0.25,"crop_mode":"slice")"), kInput,
                             one, {});
  EXPECT_EQ(slice->crop->slice_size, (std::pair<std::uint32_t, std::uint32_t>{240, 320}));
  EXPECT_EQ(slice->frame_bytes, 240u * 320 * 3);
  // Uses a camera with a zero size and a fit name no mode matches; the refusal quotes the unknown
  // name.
  auto unknown = resolve_image(image_leaf(R"(,"role":"image/primary","height":4,"fit":["zoom"])"), kInput,
                               {{"image/primary", camera("image/primary", 0, 0)}}, {});
  EXPECT_EQ(unknown.error(), "model input \"in\": the declared fit [\"zoom\"] names no mode this build recognizes; "
                             "expected 'stretch', 'crop', or 'pad'");
  // The last argument maps roles the env declared under a kind the runtime does not recognise.
  // Asking for one gets an upgrade message instead of the list of offered roles.
  auto dropped = resolve_image(image_leaf(R"(,"role":"image/depth")"), kInput, one, {{"image/depth", "depth"}});
  EXPECT_EQ(dropped.error(), "model input \"in\" needs role \"image/depth\" but the env declares it as unrecognized "
                             "observation kind \"depth\"; upgrade the runtime");
}

// An optional role the env lacks gets a zero frame sized from its declared height, width and
// channels, 64 * 64 * 3 = 12288 bytes; without channels it is refused.
TEST(ResolveImage, ZeroFilledOptionalCamera) {
  const ImageRoleMap one{{"image/primary", camera("image/primary", 480, 640)}};
  auto zero = resolve_image(image_leaf(R"(,"role":"image/wrist","optional":true,"height":64,"width":64,"channels":3)"),
                            kInput, one, {});
  ASSERT_TRUE(zero) << zero.error();
  ASSERT_TRUE(zero->zero_source);  // an optional input never takes the sole-camera fallback
  EXPECT_EQ(zero->frame_bytes, 12288u);
  auto unsized = resolve_image(image_leaf(R"(,"role":"image/wrist","optional":true,"height":64,"width":64)"), kInput,
                               one, {});
  EXPECT_EQ(unsized.error(), "model input \"in\": an optional image the env does not provide needs height, width, "
                             "and channels to size the zero-filled frame");
}

TEST(ResolveState, EncodingsWidthsAndFills) {
  // An env state feature at key "obs" with a role, a width and an optional list of declared
  // rotation encodings.
  auto feature = [](const char* role, std::uint32_t width, std::optional<EncodingPreference> encoding = std::nullopt) {
    return JoinedState{NodePath({NodeStep::key_step("obs")}), role, std::nullopt, std::move(encoding), std::nullopt,
                       std::nullopt, width};
  };
  // Each parsed encoding is kept beside its name, so an unrecognised name such as "my_quat" can
  // still be quoted in errors.
  auto names = [](std::initializer_list<const char*> list) {
    EncodingPreference out;
    for (const char* name : list) out.push_back({rotation_encoding_from_name(name), name});
    return out;
  };
  const StateRoleMap states{{"proprio/joint_pos", feature("proprio/joint_pos", 7)},
                            {"proprio/eef_rot", feature("proprio/eef_rot", 4, names({"quat_wxyz"}))},
                            {"x/rot", feature("x/rot", 4, names({"quat_xyzw", "euler_xyz"}))},
                            {"x/odd", feature("x/odd", 4, names({"my_quat"}))},
                            {"x/rot3", feature("x/rot3", 3, names({"quat_wxyz"}))}};
  struct Case {
    std::string components;
    std::string error;
    std::optional<std::uint32_t> width;
  };
  // The width is the resolved plan width. A bare role takes the full 7, dim takes a prefix, and
  // index takes one element, so index 6 gives 1 and index 7 is out of range. Converting the
  // quat_wxyz feature to euler_xyz gives 3. x/rot3 declares 3 dims against a 4-wide quaternion and
  // is refused. The absent optional gripper is sized 3 by axis_angle.
  const Case cases[] = {
      {R"(["proprio/joint_pos"])", "", 7},
      {R"([{"role":"proprio/joint_pos","dim":3}])", "", 3},
      {R"([{"role":"proprio/joint_pos","dim":8}])",
       "state role \"proprio/joint_pos\": requested 8 dims but the source feature \"obs\" has width 7", std::nullopt},
      {R"([{"role":"proprio/joint_pos","index":7}])",
       "state role \"proprio/joint_pos\": index 7 is out of range for the width-7 source feature \"obs\"", std::nullopt},
      {R"([{"role":"proprio/joint_pos","index":6}])", "", 1},
      {R"([{"role":"proprio/eef_rot","encoding":"euler_xyz"}])", "", 3},
      {R"([{"role":"x/rot3","encoding":"euler_xyz"}])",
       "state role \"x/rot3\": env feature \"obs\" declares 3 dims but encoding \"quat_wxyz\" has 4", std::nullopt},
      {R"([{"role":"x/rot","encoding":["euler_xyz","quat_xyzw"]}])", "", 4},
      {R"([{"role":"x/odd","encoding":"quat_xyzw"}])",
       "state role \"x/odd\": env declares only unrecognized rotation encoding(s) [\"my_quat\"]; upgrade the runtime "
       "to one that recognizes them",
       std::nullopt},
      {R"([{"role":"proprio/joint_pos","encoding":"quat_xyzw"}])",
       "state role \"proprio/joint_pos\": cannot convert encoding None to \"quat_xyzw\"; both sides must declare a "
       "rotation encoding",
       std::nullopt},
      {R"([{"role":"proprio/gripper","optional":true,"encoding":"axis_angle","fill":1,"scale":2,"offset":0.5}])", "",
       3},
      {R"([{"role":"proprio/gripper","optional":true}])",
       "model input \"in\": optional state role \"proprio/gripper\" needs dim, index, or encoding to size its zero fill",
       std::nullopt},
      {R"(["proprio/gripper"])",
       "model input \"in\" needs state role \"proprio/gripper\" but the env offers [\"proprio/eef_rot\", "
       "\"proprio/joint_pos\", \"x/odd\", \"x/rot\", \"x/rot3\"]",
       std::nullopt},
  };
  // Notes start empty in each case, so no advisories carry over between cases.
  for (const Case& c : cases) {
    std::vector<Advisory> notes;
    auto plan = resolve_state(state_leaf(c.components), kInput, states, {}, notes);
    if (c.error.empty()) {
      ASSERT_TRUE(plan) << c.components << ": " << plan.error();
      EXPECT_EQ(plan->width, c.width) << c.components;
    } else {
      ASSERT_FALSE(plan) << c.components;
      EXPECT_EQ(plan.error(), c.error);
    }
  }
  std::vector<Advisory> notes;
  auto filled = resolve_state(
      state_leaf(R"([{"role":"proprio/gripper","optional":true,"encoding":"axis_angle","fill":1,"scale":2,"offset":0.5}])"),
      kInput, states, {}, notes);
  // A fill of 1 becomes 1 * 2 + 0.5 = 2.5, so the scale and offset apply to the fill value as
  // well.
  EXPECT_EQ(filled->pieces[0].fill, 2.5);
  EXPECT_TRUE(filled->pieces[0].absent_role);
  // The env lists quat_xyzw first and the model accepts it, so it is used on both sides even
  // though the model lists euler_xyz first; no conversion is planned.
  auto same = resolve_state(state_leaf(R"([{"role":"x/rot","encoding":["euler_xyz","quat_xyzw"]}])"), kInput, states,
                            {}, notes);
  EXPECT_EQ(same->pieces[0].from_encoding, RotationEncoding::QuatXyzw);
  EXPECT_EQ(same->pieces[0].to_encoding, RotationEncoding::QuatXyzw);
}

}  // namespace
}  // namespace tovrel::adapters
