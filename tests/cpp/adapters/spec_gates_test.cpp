// The unknown-field, role and frame gates over documents that read successfully.
#include <gtest/gtest.h>

#include <string>

#include "adapters/spec/spec.hpp"

namespace tovrel::adapters {
namespace {

// Options are built positionally as {allow_custom, role_policy, frames}, with allow_custom always
// false. The action string goes straight into "components".
std::string env_gates(std::string_view observation, std::string_view action, std::string_view policy = "passthrough",
                      bool frames = false) {
  const std::string text =
      "{\"observation\":" + std::string(observation) + ",\"action\":{\"components\":" + std::string(action) + "}}";
  auto out = normalize_spec_json("env", text, {false, policy, frames});
  return out ? "OK" : out.error();
}

// allow_custom defaults to true, so only CustomInputsAtThePublishBoundary sees the
// custom-entrypoint refusal.
std::string model_gates(std::string_view input, std::string_view policy = "passthrough", bool frames = false,
                        bool allow_custom = true) {
  const std::string text = "{\"input\":" + std::string(input) + ",\"output\":{\"components\":[]}}";
  auto out = normalize_spec_json("model", text, {allow_custom, policy, frames});
  return out ? "OK" : out.error();
}

TEST(SpecGates, UnknownFields) {
  // Keys starting "x-" or "ext." are ignorable, and a bare "x-" counts too.
  EXPECT_EQ(env_gates(R"({"c":{"type":"image","role":"image/primary","x-a":1,"ext.b":2,"x-":3}})", "[]"), "OK");
  // When two fields are unknown the message names "beta", not "zeta", because keys are visited in
  // sorted order.
  EXPECT_EQ(env_gates(R"({"c":{"type":"image","role":"r","zeta":1,"beta":2}})", "[]"),
            "invalid env tags: feature \"c\" declares unrecognized field \"beta\"; upgrade the runtime or drop the "
            "field (or prefix it `x-` to mark it ignorable)");
  EXPECT_EQ(env_gates(R"({"c":{"type":"image","role":"r","x":1}})", "[]"),
            "invalid env tags: feature \"c\" declares unrecognized field \"x\"; upgrade the runtime or drop the "
            "field (or prefix it `x-` to mark it ignorable)");
  // A bare "ext" without the dot is not ignorable. Paths read feature "[0]" for a root tuple entry
  // and then field[1] inside the split layout.
  EXPECT_EQ(env_gates(R"([{"type":"split","fields":[{"dim":1},{"role":"a","dim":1,"ext":1}]}])", "[]"),
            "invalid env tags: feature \"[0]\" field[1] declares unrecognized field \"ext\"; upgrade the runtime or "
            "drop the field (or prefix it `x-` to mark it ignorable)");
  EXPECT_EQ(env_gates(R"({"a":{"type":"joint"}})", "[]"),
            "invalid env tags: observation \"a\" declares unrecognized kind \"joint\"; this core cannot build it "
            "(upgrade the runtime, or this spec cannot be published here)");
  // A role-less action component is labelled role "opaque" in the message.
  EXPECT_EQ(env_gates("{}", R"([{"dim":1,"y":1}])"),
            "invalid env tags: action component[0] (role \"opaque\") declares unrecognized field \"y\"; upgrade the "
            "runtime or drop the field (or prefix it `x-` to mark it ignorable)");
  EXPECT_EQ(model_gates(R"({"s":{"type":"state","components":["a",{"role":"b","q":1}]}})"),
            "invalid model spec: feature \"s\" part[1] declares unrecognized field \"q\"; upgrade the runtime or "
            "drop the field (or prefix it `x-` to mark it ignorable)");
  EXPECT_EQ(model_gates(R"({"type":"Image","role":"cam"})"),
            "invalid model spec: model input \"<root>\" declares unrecognized kind \"Image\"; this core cannot build "
            "it (upgrade the runtime, or this spec cannot be published here)");
}

// strict accepts the x/ escape and refuses other unregistered roles, forbid refuses both,
// passthrough accepts any role, and a registered role passes forbid.
TEST(SpecGates, RolePolicies) {
  struct Case {
    const char* role;
    const char* policy;
    std::string result;
  };
  const std::string strict_hint = "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one";
  const std::string forbid_hint = "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";
  const Case cases[] = {
      {"x/foo", "strict", "OK"},
      {"x/foo", "forbid", "invalid env tags: observation \"s\" declares unregistered role \"x/foo\"; " + forbid_hint},
      {"foo", "strict", "invalid env tags: observation \"s\" declares unregistered role \"foo\"; " + strict_hint},
      {"foo", "forbid", "invalid env tags: observation \"s\" declares unregistered role \"foo\"; " + forbid_hint},
      {"foo", "passthrough", "OK"},
      {"proprio/joint_pos", "forbid", "OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_gates(std::string(R"({"s":{"type":"state","role":")") + c.role + "\"}}", "[]", c.policy), c.result)
        << c.role << " " << c.policy;
  }
  EXPECT_EQ(env_gates("{}", R"([{"role":"grip","dim":1}])", "strict"),
            "invalid env tags: action component[0] declares unregistered role \"grip\"; " + strict_hint);
  EXPECT_EQ(model_gates(R"({"s":{"type":"state","components":["proprio/joint_pos","x/a"]}})", "forbid"),
            "invalid model spec: model input \"s\" declares unregistered role \"x/a\"; " + forbid_hint);
  // Policy names are case-sensitive, so "Strict" is refused.
  EXPECT_EQ(model_gates("{}", "Strict"),
            "unknown role_policy \"Strict\"; expected \"passthrough\", \"strict\", or \"forbid\"");
  // Side "Env" is invalid too, yet the policy error is the one reported, so the policy is checked
  // before the side.
  auto side = normalize_spec_json("Env", "{}", {true, "Strict", false});
  EXPECT_EQ(side.error(), "unknown role_policy \"Strict\"; expected \"passthrough\", \"strict\", or \"forbid\"");
  // With default options the policy passes, so the bad side is reported.
  side = normalize_spec_json("Env", "{}", {});
  EXPECT_EQ(side.error(), "unknown spec side \"Env\"; expected \"env\" or \"model\"");
}

TEST(SpecGates, FramesAndReferences) {
  // With frames on, an eef position role needs a frame.
  EXPECT_EQ(env_gates(R"({"type":"state","role":"proprio/eef_pos"})", "[]", "passthrough", true),
            "invalid env tags: observation \"<root>\" declares role \"proprio/eef_pos\" without a frame; this gate "
            "requires one of [\"world\", \"robot_base\"]");
  // Any frame string is accepted here, "table" included, even though the message lists world and
  // robot_base.
  EXPECT_EQ(env_gates(R"({"type":"state","role":"proprio/eef_pos","frame":"table"})", "[]", "passthrough", true), "OK");
  // Without the frames flag the same document passes.
  EXPECT_EQ(env_gates(R"({"type":"state","role":"proprio/eef_pos"})", "[]"), "OK");
  // A delta action role needs a reference rather than a frame, while the absolute eef_pos action
  // below needs a frame.
  EXPECT_EQ(env_gates("{}", R"([{"role":"action/delta_eef_pos","dim":3}])", "passthrough", true),
            "invalid env tags: action component[0] declares role \"action/delta_eef_pos\" without a reference; this "
            "gate requires one of [\"current\", \"target\"]");
  EXPECT_EQ(env_gates("{}", R"([{"role":"action/eef_pos","dim":3}])", "passthrough", true),
            "invalid env tags: action component[0] declares role \"action/eef_pos\" without a frame; this gate "
            "requires one of [\"world\", \"robot_base\"]");
  // Bare role names inside a model state input get the same frame check.
  EXPECT_EQ(model_gates(R"({"s":{"type":"state","components":["proprio/eef_rot"]}})", "passthrough", true),
            "invalid model spec: model input \"s\" declares role \"proprio/eef_rot\" without a frame; this gate "
            "requires one of [\"world\", \"robot_base\"]");
}

TEST(SpecGates, CustomInputsAtThePublishBoundary) {
  const char* input = R"({"b":{"type":"custom","transform":"m:b"},"a":[{"type":"custom","transform":"m:a"}]})";
  EXPECT_EQ(model_gates(input, "passthrough", false, true), "OK");
  // The message names "m:a" although "b" appears first in the text, because dict children are
  // visited in sorted key order.
  EXPECT_EQ(model_gates(input, "passthrough", false, false),
            "custom input carries an entrypoint (\"m:a\") and cannot be published in v1 contract metadata; resolve "
            "the spec locally");
}

}  // namespace
}  // namespace tovrel::adapters
