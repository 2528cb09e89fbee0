// Reading, checking and writing the adapter documents: normal forms that read back to
// themselves, the fixed refusal texts and where they point.
#include <gtest/gtest.h>

#include <string>

#include "adapters/spec/spec.hpp"

namespace tovrel::adapters {
namespace {

// Forces allow_custom on whatever options the caller passes, so custom inputs such as
// {"type":"custom","transform":"m:f"} get past the publish gate here. A failure comes back as text
// prefixed "ERROR: ", so a refusal shows up in the EXPECT_EQ diff beside the expected normal form
// instead of stopping the test.
std::string normalize(std::string_view side, std::string_view text, NormalizeOptions options = {}) {
  options.allow_custom = true;
  auto out = normalize_spec_json(side, text, options);
  return out ? *out : "ERROR: " + out.error();
}

// Read and written back without the gates, which refuse the extension keys and unknown kinds
// that the reader keeps.
std::string env_round_trip(std::string_view text) {
  auto tags = parse_env_tags(text);
  return tags ? write_env_tags(*tags) : "ERROR: " + tags.error();
}

// Returns the reader's message unprefixed, or "OK", so each refusal case below compares the whole
// message, path included.
std::string env_error(std::string_view text) {
  auto tags = parse_env_tags(text);
  return tags ? "OK" : tags.error();
}

// The model-spec twin of env_error: only the reader runs, with no gates.
std::string model_error(std::string_view text) {
  auto spec = parse_model_spec(text);
  return spec ? "OK" : spec.error();
}

// A model spec whose input is `input` and whose output declares nothing.
std::string with_input(std::string_view input) {
  // The output side is written as {"components":[]}; every expected normal form shows it coming
  // back with "clip":null added.
  return "{\"input\":" + std::string(input) + ",\"output\":{\"components\":[]}}";
}

// Env tags whose observation is `observation` and whose action declares nothing.
std::string with_observation(std::string_view observation) {
  // The action is written as {"components":[]}, which the writer gives back as
  // {"components":[],"clip":null}.
  return "{\"observation\":" + std::string(observation) + ",\"action\":{\"components\":[]}}";
}

// Three spellings of one document must give the same text: a compact one with keys out of order,
// the normal form itself (so normalizing is a fixed point), and one padded with whitespace.
TEST(EnvTagsDocument, WholeDocumentNormalForm) {
  const std::string text =
      R"({"action":{"components":[]},"observation":{"wrist":{"type":"image","layout":"chw","role":"image/wrist"},)"
      R"("state":{"type":"split","fields":[{"role":"proprio/joint_pos","dim":7},{"dim":1}]}}})";
  // Top-level keys are written observation then action, and dict children are sorted, so state
  // comes before wrist. Split fields gain role/encoding/range set to null, and the image leaf
  // gains upside_down false in the fixed order type, role, layout, upside_down.
  const std::string expected =
      R"({"observation":{"state":{"type":"split","fields":[{"role":"proprio/joint_pos","dim":7,"encoding":null,)"
      R"("range":null},{"role":null,"dim":1,"encoding":null,"range":null}]},"wrist":{"type":"image",)"
      R"("role":"image/wrist","layout":"chw","upside_down":false}},"action":{"components":[],"clip":null}})";
  EXPECT_EQ(normalize("env", text), expected);
  EXPECT_EQ(normalize("env", expected), expected);
  // Tabs, CRLF and shuffled keys are ignored. The action here is positional: a one-element array
  // holding only the components list, and the missing clip reads as null. The empty array [] is
  // refused in RefusalsAndTheirPositions.
  const std::string shuffled =
      " {\n \"observation\" : { \"state\" : {\"fields\":[{\"dim\":7, \"role\":\"proprio/joint_pos\"},{\"dim\" :1}],"
      "\"type\":\"split\"},\t\"wrist\":{\"role\":\"image/wrist\",\"type\":\"image\",\"layout\":\"chw\"}},\r\n"
      " \"action\" : [ [ ] ] } \n";
  EXPECT_EQ(normalize("env", shuffled), expected);
}

// Each observation goes through parse and write only, so kinds and keys that a gate would refuse
// still come back.
TEST(EnvTagsDocument, LeavesAndTheirDefaults) {
  struct Case {
    const char* observation;
    const char* normal;
  };
  // Cases: "Image" is not a known kind, so that leaf is kept as a plain map with sorted keys. With
  // a duplicate role the last one wins ("b"), and the map {"chw":null} reads as layout "chw". A
  // null frame is dropped while a null encoding or range is kept. A one-name encoding list becomes
  // a string and duplicates in the list are removed in first-seen order. Integers become floats
  // (1.50 is written 1.5). Keys sort bytewise, so "B" comes before "a".
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"type":"image","role":"image/primary"})",
       R"({"type":"image","role":"image/primary","layout":"hwc","upside_down":false})"},
      {R"({"type":"Image","b":1,"role":"r"})", R"({"b":1,"role":"r","type":"Image"})"},
      {R"({"type":"image","role":"a","role":"b","layout":{"chw":null}})",
       R"({"type":"image","role":"b","layout":"chw","upside_down":false})"},
      {R"({"type":"state","role":"s","encoding":null,"frame":null})",
       R"({"type":"state","role":"s","encoding":null,"range":null})"},
      {R"({"type":"state","role":"s","encoding":["rot6d"],"range":[0,1],"frame":"world","zz":{"b":2,"a":1.50}})",
       R"({"type":"state","role":"s","encoding":"rot6d","range":[0.0,1.0],"frame":"world","zz":{"a":1.5,"b":2}})"},
      {R"({"type":"state","role":"s","encoding":["quat_wxyz","rot6d","quat_wxyz"]})",
       R"({"type":"state","role":"s","encoding":["quat_wxyz","rot6d"],"range":null})"},
      {R"({"b":{"type":"text","role":"t"},"B":{"type":"text","role":""},"a":[]})",
       R"({"B":{"type":"text","role":""},"a":[],"b":{"type":"text","role":"t"}})"},
  };
  // Streaming c.observation onto the expectation names the failing case, since all cases share one
  // test.
  for (const auto& c : cases) {
    EXPECT_EQ(env_round_trip(with_observation(c.observation)),
              std::string(R"({"observation":)") + c.normal + R"(,"action":{"components":[],"clip":null}})")
        << c.observation;
  }
}

// Each message names where the reader stopped: "observation[1][0]" is the first element of the
// tuple nested at index 1, "action.components[0].dim" is a single field, and top-level faults have
// no path. Split layouts refuse "x-" keys in the reader itself. On the action side an encoding
// list is refused, a role-less actuator may not carry range, and binary may not be null.
// Positional top-level arrays need exactly two elements: a third gives "trailing characters". A
// truncated document reports EOF at the observation path.
TEST(EnvTagsDocument, RefusalsAndTheirPositions) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {with_observation(R"({"cam":{"type":"image"}})"), "invalid env tags at observation: missing field `role`"},
      {with_observation(R"({"type":{}})"),
       "invalid env tags at observation: the reserved key \"type\" may not name a dict child (observation tree)"},
      {with_observation("5"),
       "invalid env tags at observation: invalid type: integer `5`, expected a observation leaf, a dict of nodes, "
       "or a tuple (array) of nodes"},
      {with_observation(R"([{}, [{"type":"image","role":"r","upside_down":1}]])"),
       "invalid env tags at observation[1][0]: invalid type: integer `1`, expected a boolean"},
      {with_observation(R"({"type":"image","role":"r","layout":"HWC"})"),
       "invalid env tags at observation: unknown variant `HWC`, expected `hwc` or `chw`"},
      {with_observation(R"({"type":"split","fields":[{"dim":2}],"x-a":1})"),
       "invalid env tags at observation: unknown field `x-a`, expected `fields`"},
      {with_observation(R"({"type":"split","fields":[]})"),
       "invalid env tags at observation: a state layout needs at least one field"},
      {with_observation(R"({"type":"split","fields":[{"role":"a","dim":0}]})"),
       "invalid env tags at observation: state field dim must be >= 1, got 0"},
      {with_observation(R"({"type":"split","fields":[{"dim":2,"range":[0,1]}]})"),
       "invalid env tags at observation: a role-less field (a skip) cannot carry an encoding, range or frame"},
      {with_observation(R"({"type":"split","fields":[{"role":"r","dim":1},{"role":"r","dim":1}]})"),
       "invalid env tags at observation: a state layout declares role \"r\" more than once"},
      {with_observation(R"({"type":"split","fields":[{"role":"r","dim":1,"dim":2}]})"),
       "invalid env tags at observation: duplicate field `dim`"},
      {R"({"observations":{}})", "invalid env tags: unknown field `observations`, expected `observation` or `action`"},
      {"{}", "invalid env tags: missing field `observation`"},
      {R"({"observation":{}})", "invalid env tags: missing field `action`"},
      {R"({"observation":{},"observation":{}})", "invalid env tags: duplicate field `observation`"},
      {"[]", "invalid env tags: invalid length 0, expected struct EnvTags with 2 elements"},
      {"[{}]", "invalid env tags: invalid length 1, expected struct EnvTags with 2 elements"},
      {"[{}, {\"components\":[]}, 1]", "invalid env tags: trailing characters"},
      {"7", "invalid env tags: invalid type: integer `7`, expected struct EnvTags"},
      {with_observation("{}") + " x", "invalid env tags: trailing characters"},
      {R"({"observation":{},"action":{"components":[{"dim":1,"dim":2}]}})",
       "invalid env tags at action.components[0]: duplicate field `dim`"},
      {R"({"observation":{},"action":{"components":[{"role":null,"role":"a","dim":1}]}})",
       "invalid env tags at action.components[0]: duplicate field `role`"},
      {R"({"observation":{},"action":{"components":[{"dim":-1}]}})",
       "invalid env tags at action.components[0].dim: must be a non-negative integer, got -1"},
      {R"({"observation":{},"action":{"components":[{"role":"a"}]}})",
       "invalid env tags at action.components[0]: missing field `dim`"},
      {R"({"observation":{},"action":{"components":[{"role":"a","dim":1},{"role":"a","dim":1}]}})",
       "invalid env tags at action: an action layout declares role \"a\" more than once"},
      {R"({"observation":{},"action":{"parts":[]}})",
       "invalid env tags at action: unknown field `parts`, expected `components` or `clip`"},
      {R"({"observation":{},"action":[]})",
       "invalid env tags at action: invalid length 0, expected struct ActionWire with 2 elements"},
      {R"({"observation":{},"action":{"components":[{"dim":1,"encoding":["rot6d"]}]}})",
       "invalid env tags at action.components[0].encoding: invalid type: sequence, expected enum RotationEncoding"},
      {R"({"observation":{},"action":{"components":[{"dim":1,"encoding":5}]}})",
       "invalid env tags at action.components[0].encoding: invalid type: integer `5`, expected an encoding name, a "
       "list of encoding names, or a custom-encoding object"},
      {R"({"observation":{},"action":{"components":[{"dim":2,"range":[0,1]}]}})",
       "invalid env tags at action: a role-less (opaque) actuator carries only dim and fill; drop "
       "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference (an opaque actuator is already "
       "always filled)"},
      {R"({"observation":{},"action":{"components":[{"role":"a","dim":1,"fill":0.5}]}})",
       "invalid env tags at action: actuator \"a\": fill applies only to a role-less (opaque) or optional actuator; a "
       "roled, non-optional actuator takes its values from the model"},
      {R"({"observation":{},"action":{"components":[{"dim":1,"binary":null}]}})",
       "invalid env tags at action.components[0].binary: invalid type: null, expected a boolean"},
      {"{\"observation\":{", "invalid env tags at observation: EOF while parsing an object"},
  };
  // A single loop, so one bad case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(env_error(c.text), c.error) << c.text;
}

// The action is given positionally as [components, clip].
TEST(ActionDeclaration, NormalForm) {
  const std::string text =
      R"({"observation":{},"action":[[{"dim":2},{"role":"g","dim":1,"binary":true,"scale":2,"invert":true,)"
      R"("threshold":0,"clip":true,"range":[-1,1],"optional":true,"fill":-0.0,"frame":"f","reference":"r",)"
      R"("z-b":1,"a-x":null},{"role":"q","dim":4,"encoding":{"base":{"rot6d":null},"to_base":"t","name":"custom"}}],)"
      R"([-2,2]]})";
  // The role-less component is written with no role key, unlike the role:null on split fields, and
  // it gains encoding/range/binary defaults. Integers become floats (scale 2 → 2.0, threshold 0 →
  // 0.0, clip [-2,2] → [-2.0,2.0]). The fill -0.0 is not written back. Extension keys follow the
  // known ones in sorted order ("a-x" before "z-b"). The custom encoding's base map {"rot6d":null}
  // becomes "rot6d" and its "name" key is not written.
  EXPECT_EQ(env_round_trip(text),
            R"({"observation":{},"action":{"components":[{"dim":2,"encoding":null,"range":null,"binary":false},)"
            R"({"role":"g","dim":1,"encoding":null,"range":[-1.0,1.0],"binary":true,"scale":2.0,"invert":true,)"
            R"("threshold":0.0,"clip":true,"optional":true,"frame":"f","reference":"r","a-x":null,"z-b":1},)"
            R"({"role":"q","dim":4,"encoding":{"base":"rot6d","to_base":"t"},"range":null,"binary":false}],)"
            R"("clip":[-2.0,2.0]}})");
}

// Each input passes through the gated normalizer and must come back unchanged. Case 1 shows the
// image defaults. In case 2 the later stack (2) wins, render 224 expands to [224,224], fit is
// deduplicated and crop 1 becomes 1.0, while fill and offsets stay integers. In case 3 a
// one-element fit becomes a string and crop_mode is not written. In case 4 a part holding only a
// role collapses to the bare name and post_rotate becomes an object. Case 5's custom entry passes
// only because normalize sets allow_custom.
TEST(ModelSpecDocument, NormalForms) {
  struct Case {
    const char* input;
    const char* normal;
  };
  const Case cases[] = {
      {R"({"type":"image","role":"cam"})",
       R"({"type":"image","role":"cam","height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":false,)"
       R"("lead_dims":0,"upside_down":false,"resample":"bilinear"})"},
      {R"({"type":"image","role":"cam","stack":3,"stack":2,"render":224,"fit":["crop","crop","pad"],"crop":1,)"
       R"("stack_pad":{"black":{}},"offsets":[-1,0],"normalize":[0,1],"fill":0,"jpeg_quality":90,"x-a":[1]})",
       R"({"type":"image","role":"cam","height":null,"width":null,"layout":"hwc","dtype":"uint8",)"
       R"("normalize":[0.0,1.0],"lead_dims":0,"upside_down":false,"resample":"bilinear","fit":["crop","pad"],)"
       R"("fill":0,"stack":2,"crop":1.0,"jpeg_quality":90,"render":[224,224],"offsets":[-1,0],)"
       R"("stack_pad":"black","x-a":[1]})"},
      {R"({"type":"image","role":"c","fit":["bilinear"],"crop_mode":"zoom","channel_order":"bgr"})",
       R"({"type":"image","role":"c","height":null,"width":null,"layout":"hwc","dtype":"uint8","normalize":false,)"
       R"("lead_dims":0,"upside_down":false,"resample":"bilinear","fit":"bilinear","channel_order":"bgr"})"},
      {R"({"s":{"type":"state","components":["a",{"role":"b"},{"dim":3,"fill":1.5},{"role":"c","optional":true},)"
       R"({"role":"r","encoding":["rot6d"],"post_rotate":["rot6d_rowmajor",[1,0,0,1,0,0]]}],"reshape":[]}})",
       R"({"s":{"type":"state","components":["a","b",{"dim":3,"fill":1.5},{"role":"c","optional":true},)"
       R"({"role":"r","encoding":"rot6d","post_rotate":{"encoding":"rot6d_rowmajor","value":[1.0,0.0,0.0,1.0,0.0,)"
       R"(0.0]}}],"dtype":"float32","reshape":[]}})"},
      {R"([{"type":"text","role":"prompt"},{"type":"custom","transform":"m:f"}])",
       R"([{"type":"text","role":"prompt","container":"str","fill":null},{"type":"custom","transform":"m:f"}])"},
  };
  // The expected string is normalized again, which checks that the writer's output is itself a
  // normal form.
  for (const auto& c : cases) {
    const std::string expected = std::string(R"({"input":)") + c.normal + R"(,"output":{"components":[],"clip":null}})";
    EXPECT_EQ(normalize("model", with_input(c.input)), expected) << c.input;
    EXPECT_EQ(normalize("model", expected), expected) << c.input;
  }
}

// Parse and write without gates. The gate test refuses "Image" as an unrecognized kind, but the
// reader keeps it as a sorted map, as it does an empty type. A known "text" leaf keeps its unknown
// keys after its own defaults, sorted bytewise ("ext.a" before "zz").
TEST(ModelSpecDocument, UnknownKindsAndKeysAreKeptByTheReader) {
  struct Case {
    const char* input;
    const char* normal;
  };
  const Case cases[] = {
      {R"({"type":"Image","role":"cam"})", R"({"role":"cam","type":"Image"})"},
      {R"({"type":"","z":{"b":1,"a":[2.0]}})", R"({"type":"","z":{"a":[2.0],"b":1}})"},
      {R"({"type":"text","role":"","zz":1,"ext.a":null})",
       R"({"type":"text","role":"","container":"str","fill":null,"ext.a":null,"zz":1})"},
  };
  for (const auto& c : cases) {
    auto spec = parse_model_spec(with_input(c.input));
    // ASSERT rather than EXPECT, because *spec on a failed parse must not be written; this ends
    // the whole test on the first failure.
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(write_model_spec(*spec),
              std::string(R"({"input":)") + c.normal + R"(,"output":{"components":[],"clip":null}})");
  }
}

// Ranges checked here: stack 1..64, jpeg_quality 1..100, a render side 1..4096, while an explicit
// height or width only needs to be at least 1. crop must lie in (0, 1]. An offset must fit in 32
// bits, and -2147483649 is one below the smallest 32-bit signed value. The six values
// [1,0,0,1,0,0] pass as "rot6d_rowmajor" in NormalForms but are refused as "rot6d", so the
// rotation check depends on how the encoding lays the values out. A string at the root is refused
// as a ModelSpec.
TEST(ModelSpecDocument, Refusals) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {with_input(R"({"cam":{"type":"image","role":"cam","stack":65}})"),
       "invalid model spec at input: stack must be between 1 and 64, got 65"},
      {with_input(R"({"type":"image","role":"cam","stack":0,"jpeg_quality":0})"),
       "invalid model spec at input: jpeg_quality must be between 1 and 100, got 0"},
      {with_input(R"([{}, {"type":"image"}])"), "invalid model spec at input[1]: missing field `role`"},
      {with_input(R"({"type":7})"),
       "invalid model spec at input: the reserved key \"type\" may not name a dict child (model input tree)"},
      {with_input(R"({"type":"image","role":"c","render":[0,10]})"),
       "invalid model spec at input: height must be between 1 and 4096, got 0"},
      {with_input(R"({"type":"image","role":"c","height":0,"width":64})"),
       "invalid model spec at input: height must be at least 1, got 0"},
      {with_input(R"({"type":"image","role":"c","width":0})"),
       "invalid model spec at input: width must be at least 1, got 0"},
      {with_input(R"({"type":"image","role":"c","render":[1,2,3]})"),
       "invalid model spec at input: a size is an integer or a pair [height, width], got 3 element(s)"},
      {with_input(R"({"type":"image","role":"c","crop":0})"),
       "invalid model spec at input: must be a fraction in (0, 1], got 0"},
      {with_input(R"({"type":"image","role":"c","fit":[]})"),
       "invalid model spec at input: an encoding preference list must name at least one encoding"},
      {with_input(R"({"type":"image","role":"c","stack_pad":{"black":null,"first":null}})"),
       "invalid model spec at input: invalid value: map, expected map with a single key"},
      {with_input(R"({"type":"state","components":["a"],"reshape":[-1,3,-1]})"),
       "invalid model spec at input: reshape allows at most one -1 (infer) dimension"},
      {with_input(R"({"type":"image","role":"c","offsets":[-2147483649]})"),
       "invalid model spec at input: a frame offset must fit in 32 bits, got -2147483649"},
      {with_input(R"({"type":"state","components":[]})"),
       "invalid model spec at input: a state input needs at least one component"},
      {with_input(R"({"type":"state","components":[{"dim":2}]})"),
       "invalid model spec at input: a state input of only constant parts reads nothing from the env; give it at "
       "least one roled part"},
      {with_input(R"({"type":"state","components":[{"role":"a","dim":1,"dim":2}]})"),
       "invalid model spec at input: duplicate field `dim`"},
      {with_input(R"({"type":"state","components":[{"role":"a","encoding":{"base":"rot6d","to_base":"t","to_base":"u"}}]})"),
       "invalid model spec at input: duplicate field `to_base`"},
      {with_input(R"({"type":"state","components":[{"role":"a","encoding":"rot6d","post_rotate":{"encoding":"rot6d","encoding":"rot6d","value":[1,0,0,0,1,0]}}]})"),
       "invalid model spec at input: duplicate field `encoding`"},
      {with_input(R"({"type":"state","components":[{"role":"a","dim":1,"index":1}]})"),
       "invalid model spec at input: state part Some(\"a\") sets both dim and index; index selects one element and "
       "dim truncates to the leading N -- set one, not both"},
      {with_input(R"({"type":"state","components":[{"role":"a","encoding":"rot6d","post_rotate":["rot6d",[1,0,0,1,0,0]]}]})"),
       "invalid model spec at input: post_rotate: \"rot6d\" value [1.0, 0.0, 0.0, 1.0, 0.0, 0.0] is not a rotation "
       "(its columns are not orthonormal)"},
      {with_input(R"({"type":"state","components":[{"role":"a","encoding":"rot6d","post_rotate":["quat_xyzw",[0,0,1]]}]})"),
       "invalid model spec at input: post_rotate: encoding \"quat_xyzw\" needs 4 values, got 3"},
      {with_input(R"({"type":"state","components":[{"role":"a","encoding":{"base":"rot6d"}}]})"),
       "invalid model spec at input: custom encoding custom needs at least one of from_base (observation side) or "
       "to_base (action side)"},
      {with_input(R"({"type":"state","components":[5]})"),
       "invalid model spec at input: invalid type: integer `5`, expected a role name (string) or a state-part object"},
      {with_input("null"),
       "invalid model spec at input: invalid type: null, expected a model input leaf, a dict of nodes, or a tuple "
       "(array) of nodes"},
      {R"({"input":{},"input":{}})", "invalid model spec: duplicate field `input`"},
      {R"({"input":{},"x-a":1})", "invalid model spec: unknown field `x-a`, expected `input` or `output`"},
      {"[{}]", "invalid model spec: invalid length 1, expected struct ModelSpec with 2 elements"},
      {"\"spec\"", "invalid model spec: invalid type: string \"spec\", expected struct ModelSpec"},
  };
  // Every refusal is compared in full, so any change to a message's wording or path fails here.
  for (const auto& c : cases) EXPECT_EQ(model_error(c.text), c.error) << c.text;
}

// The limit is 4194304 bytes. Spaces pad the document to exactly that size, and the single extra
// space is what trips the refusal, which reports the full byte count.
TEST(SpecDocuments, SizeLimitAndNesting) {
  // Exactly at the limit parses; one byte more is refused before reading.
  std::string text = with_input("{}");
  text.append(spec_document_limit - text.size(), ' ');
  EXPECT_EQ(model_error(text), "OK");
  text.push_back(' ');
  EXPECT_EQ(model_error(text), "invalid model spec: spec is 4194305 bytes, over the 4194304-byte limit");

  // 200 nested arrays exceed the reader's recursion limit and 120 do not, so the limit lies
  // between those depths. Only the phrase is checked, not the whole message.
  std::string deep = with_input(std::string(200, '[') + std::string(200, ']'));
  EXPECT_NE(model_error(deep).find("recursion limit exceeded"), std::string::npos) << model_error(deep);
  EXPECT_EQ(model_error(with_input(std::string(120, '[') + std::string(120, ']'))), "OK");
}

}  // namespace
}  // namespace tovrel::adapters
