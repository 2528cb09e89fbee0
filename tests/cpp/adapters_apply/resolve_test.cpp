// Resolution over real documents and spaces, then the plan applied to observations and
// actions: the main paths, refusals in their order, frame windows and descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "adapters/apply/action_application.hpp"
#include "adapters/apply/observation_transform.hpp"
#include "adapters/apply/value_casts.hpp"
#include "adapters/plan/plan_queries.hpp"
#include "adapters/plan/resolve.hpp"

namespace tovrel::adapters {
namespace {

// A Box with one low and high shared by every element, float32 unless another dtype is given.
SpaceSpec box(std::vector<std::int64_t> shape, double low, double high, DType dtype = DType::Float32) {
  return *SpaceSpec::box_space(std::move(shape), UniformBounds{low, high}, dtype);
}

struct Resolved {
  std::expected<AdapterPlan, ResolveError> plan;
};

// Parses both documents and resolves them against the two spaces. A parse failure is reported
// through EXPECT, not returned. trust is passed on as resolve's last argument, and left false it
// makes a custom entrypoint a refusal.
std::expected<AdapterPlan, ResolveError> resolve_text(const std::string& tags, const SpaceSpec& obs,
                                                      const SpaceSpec& act, const std::string& spec,
                                                      bool trust = false) {
  auto env = parse_env_tags(tags);
  EXPECT_TRUE(env) << env.error();
  auto model = parse_model_spec(spec);
  EXPECT_TRUE(model) << model.error();
  return resolve(*env, SpaceView::from_space_spec(obs), SpaceView::from_space_spec(act), *model, trust);
}

// Copies the floats' raw bytes into a 1-D float32 tensor of the same length.
PayloadValue f32(std::vector<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return PayloadValue{*Tensor::from_bytes(std::move(bytes), {static_cast<std::int64_t>(values.size())}, DType::Float32)};
}

// An env with a state observation at the root and one joint action in [-2, 2]; the spec below
// outputs the same role in [-1, 1].
const std::string kPendulumTags =
    R"({"observation":{"type":"state","role":"proprio/joint_pos"},)"
    R"("action":{"components":[{"role":"action/joint_pos","dim":1,"range":[-2,2]}]}})";
const std::string kPendulumSpec =
    R"({"input":{"type":"state","components":["proprio/joint_pos"]},)"
    R"("output":{"components":[{"role":"action/joint_pos","dim":1,"range":[-1,1]}]}})";

TEST(Resolve, StateAndActionRangeMap) {
  auto plan = resolve_text(kPendulumTags, box({3}, -8, 8), box({1}, -2, 2), kPendulumSpec);
  ASSERT_TRUE(plan) << plan.error().message;
  ObservationMap obs;
  // A root observation is stored under "<obs>"; referenced_obs_keys reports the same key.
  obs["<obs>"] = f32({0.5f, -0.25f, 3.0f});
  FrameHistory history;
  NoCustomTransforms registry;
  NoPayloadHook hook;
  auto payload = transform_obs(*plan, obs, "", history, registry, hook);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(tensor_to_f64s(std::get<Tensor>(payload->value)), (std::vector<double>{0.5, -0.25, 3.0}));
  // The model value 0.5 in [-1, 1] maps linearly to [-2, 2]: -2 + (0.5 + 1) / 2 * 4 = 1.0.
  auto action = apply_action_plan(plan->action, f32({0.5f}));
  ASSERT_TRUE(action) << action.error();
  EXPECT_EQ(tensor_to_f64s(*action), std::vector<double>{1.0});
  EXPECT_EQ(describe(*plan), "observation:\n  <root> <- concat(<root>)\naction:\n"
                             "  action/joint_pos <- model[0:1] (range (-1.0, 1.0)->(-2.0, 2.0))");
  EXPECT_EQ(referenced_obs_keys(*plan), std::set<std::string>{"<obs>"});
}

TEST(Resolve, RefusalsInOrder) {
  const SpaceSpec obs = box({3}, -8, 8);
  const SpaceSpec act = box({1}, -2, 2);
  struct Case {
    std::string tags, spec, message;
  };
  // Each case fails for one reason: a state role the env lacks, an env action role the model does
  // not output, a clip set on the model side, a custom entrypoint without trust, a text role with
  // no env match and no fill, and an image tag over a 1-D Box.
  const Case cases[] = {
      {kPendulumTags, R"({"input":{"type":"state","components":["proprio/eef_pos"]},"output":{"components":[{"role":"action/joint_pos","dim":1}]}})",
       "model input \"<root>\" needs state role \"proprio/eef_pos\" but the env offers [\"proprio/joint_pos\"]"},
      {kPendulumTags, R"({"input":{"type":"state","components":["proprio/joint_pos"]},"output":{"components":[{"role":"action/gripper","dim":1}]}})",
       "env action needs role \"action/joint_pos\" but the model only outputs [\"action/gripper\"]"},
      {kPendulumTags, R"({"input":{"type":"state","components":["proprio/joint_pos"]},"output":{"components":[{"role":"action/joint_pos","dim":1}],"clip":[0,1]}})",
       "clip is an env-side actuator clamp; the model action declaration must leave it unset"},
      {kPendulumTags, R"({"input":{"a":{"type":"custom","transform":"pkg.mod:fn"}},"output":{"components":[{"role":"action/joint_pos","dim":1}]}})",
       "custom input \"a\" references entrypoint \"pkg.mod:fn\"; pass resolve(..., trust_entrypoints=True) to allow importing it"},
      {kPendulumTags, R"({"input":{"t":{"type":"text","role":"lang/instruction"}},"output":{"components":[{"role":"action/joint_pos","dim":1}]}})",
       "model input \"t\" needs text role \"lang/instruction\" but the env offers [] and no fill is set"},
      {R"({"observation":{"type":"image","role":"image/primary"},"action":{"components":[{"dim":1}]}})", kPendulumSpec,
       "observation \"<root>\" is tagged as an image (3-D Box) but the space is a 1-D Box"},
  };
  for (const Case& c : cases) {
    auto plan = resolve_text(c.tags, obs, act, c.spec);
    ASSERT_FALSE(plan) << c.spec;
    EXPECT_EQ(plan.error().message, c.message);
  }
}

// A 400x600 frame into an 84x84 pad fit scales by 84/600 = 0.14, so the picture is 56 rows tall
// and 28 rows of border remain; the 4-frame stack adds a history window.
TEST(Resolve, ImageInputWithPadFitAndStack) {
  const std::string tags =
      R"({"observation":{"type":"image","role":"image/primary"},"action":{"components":[{"role":"action/discrete","dim":1}]}})";
  const std::string spec =
      R"({"input":{"cam":{"type":"image","role":"image/primary","height":84,"width":84,"fit":["pad"],"stack":4,)"
      R"("resample":"area"}},"output":{"components":[{"role":"action/discrete","dim":1}]}})";
  auto plan = resolve_text(tags, box({400, 600, 3}, 0, 255, DType::Uint8), box({1}, 0, 1), spec);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->history_windows.size(), 1u);
  // The window row gives the input name, the frame count and the bytes per frame, 84 * 84 * 3 =
  // 21168.
  EXPECT_EQ(history_window_rows(*plan)[0], std::make_tuple(std::string("cam"), 4u, std::uint64_t{84 * 84 * 3}));
  const auto notes = advisories(*plan);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().message, "image cam: aspect pad adds letterbox borders");
  // Only the first 60 characters are compared, so the rest of the description line is not fixed
  // here.
  EXPECT_EQ(describe_plan(*plan).substr(0, 60),
            std::string("observation:\n  cam <- image <root> (resize 84x84 (area), uint8)").substr(0, 60));

  // A uniform value of 200 survives area resampling unchanged, so any 0 in the output can only
  // come from padding.
  std::vector<std::uint8_t> pixels(400 * 600 * 3, 200);
  ObservationMap obs;
  obs["<obs>"] = PayloadValue{*Tensor::from_bytes(std::move(pixels), {400, 600, 3}, DType::Uint8)};
  FrameHistory history;
  NoCustomTransforms registry;
  NoPayloadHook hook;
  auto payload = transform_obs(*plan, obs, "", history, registry, hook);
  ASSERT_TRUE(payload) << payload.error();
  // The stacked tensor has a leading axis of 4 frames even on this first call, when the history is
  // empty.
  const Tensor& stacked = std::get<Tensor>(std::get<PayloadMap>(payload->value).at("cam").value);
  EXPECT_EQ(std::vector<std::int64_t>(stacked.shape().begin(), stacked.shape().end()),
            (std::vector<std::int64_t>{4, 84, 84, 3}));
  const auto bytes = tensor_to_f64s(stacked);
  EXPECT_EQ(bytes[0], 0.0);                      // padded rows at the top are black
  EXPECT_EQ(bytes[(42 * 84 + 42) * 3], 200.0);  // the picture in the middle

  // Too-tall target without pad upscales one side: refused with the fit message.
  const std::string tall =
      R"({"input":{"cam":{"type":"image","role":"image/primary","height":500,"width":84,"fit":["crop"]}},)"
      R"("output":{"components":[{"role":"action/discrete","dim":1}]}})";
  // A height of 500 exceeds the source's 400, so a crop fit would upscale.
  auto refused = resolve_text(tags, box({400, 600, 3}, 0, 255, DType::Uint8), box({1}, 0, 1), tall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "model input \"cam\": every declared fit would upscale the env's 400x600 image to 500x84; set "
            "allow_upscale or declare a fit that downscales (e.g. 'pad')");
}

TEST(Resolve, SoleCameraFallbackCautions) {
  const std::string tags =
      R"({"observation":{"type":"image","role":"image/primary"},"action":{"components":[{"role":"action/discrete","dim":1}]}})";
  const std::string spec =
      R"({"input":{"cam":{"type":"image","role":"image/secondary"}},)"
      R"("output":{"components":[{"role":"action/discrete","dim":1}]}})";
  // The spec asks for image/secondary and the env's only camera is image/primary; resolution
  // succeeds with a Caution advisory.
  auto plan = resolve_text(tags, box({4, 6, 3}, 0, 255, DType::Uint8), box({1}, 0, 1), spec);
  ASSERT_TRUE(plan) << plan.error().message;
  // The caution's two runs of 18 blanks are part of its fixed text.
  const std::string blanks(18, ' ');
  const Advisory caution{"model input \"cam\": no env camera has role \"image/secondary\"; bound to the env's" + blanks +
                             "only camera (\"image/primary\") instead -- declare the matching role on one" + blanks +
                             "side to silence this",
                         AdvisorySeverity::Caution};
  const auto notes = advisories(*plan);
  // Advisories are compared by value, so both the full text and the Caution severity must match.
  EXPECT_NE(std::find(notes.begin(), notes.end(), caution), notes.end());
}

TEST(Resolve, TextInputs) {
  // A dict space with a text entry "goal" and a 2-element box "x"; only the text entry carries a
  // role tag.
  const SpaceSpec obs = *SpaceSpec::dict({{"goal", *SpaceSpec::text("", 1, 64)}, {"x", box({2}, -1, 1)}});
  const std::string tags =
      R"({"observation":{"goal":{"type":"text","role":"lang/instruction"}},"action":{"components":[{"dim":1}]}})";
  const std::string spec =
      R"({"input":{"t":{"type":"text","role":"lang/instruction","container":"list","fill":"idle"},)"
      R"("u":{"type":"text","role":"x/other"}},"output":{"components":[]}})";
  // Input "u" asks for a role the env lacks and sets no fill, so the whole spec is refused.
  auto refused = resolve_text(tags, obs, box({1}, -1, 1), spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "model input \"u\" needs text role \"x/other\" but the env offers [\"lang/instruction\"] and no fill is set");
  const std::string with_fill =
      R"({"input":{"t":{"type":"text","role":"lang/instruction","container":"list","fill":"idle"},)"
      R"("u":{"type":"text","role":"x/other","fill":"none"}},"output":{"components":[]}})";
  auto plan = resolve_text(tags, obs, box({1}, -1, 1), with_fill);
  ASSERT_TRUE(plan) << plan.error().message;
  // "u" is satisfied by its fill and reads no key, so only "goal" is referenced.
  EXPECT_EQ(referenced_obs_keys(*plan), std::set<std::string>{"goal"});
  FrameHistory history;
  NoCustomTransforms registry;
  NoPayloadHook hook;
  ObservationMap observation;
  observation["goal"] = PayloadValue{std::string("pick")};
  // "container":"list" wraps the text in a one-element List, and "u" always yields its fill text.
  EXPECT_EQ(transform_obs(*plan, observation, "", history, registry, hook)->to_debug_string(),
            "Map({\"t\": List([Text(\"pick\")]), \"u\": Text(\"none\")})");
  // A missing entry falls back to the fill; a value of another kind is refused.
  EXPECT_EQ(transform_obs(*plan, ObservationMap{}, "", history, registry, hook)->to_debug_string(),
            "Map({\"t\": List([Text(\"idle\")]), \"u\": Text(\"none\")})");
  // A Number in place of the expected string is refused and named in the error.
  observation["goal"] = PayloadValue{3.0};
  EXPECT_EQ(transform_obs(*plan, observation, "", history, registry, hook).error(),
            "text input 't' resolved to 'goal', but Number(3.0) is not a string");
}

}  // namespace
}  // namespace tovrel::adapters
