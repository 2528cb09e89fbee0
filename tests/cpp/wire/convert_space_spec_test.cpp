// Space specs through the wire conversion: round trips of every kind, what the typed bounds
// look like on the wire, and every refusal of a malformed spec with its exact text.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/convert/convert.hpp"

namespace {

using namespace tovrel;
namespace pb = tovrel::pb::spaces_v1;
using Bytes = std::vector<std::uint8_t>;

// Unwraps a builder result; on failure the validation text is recorded with the expectation.
SpaceSpec ok(std::expected<SpaceSpec, ValidationError> spec) {
  EXPECT_TRUE(spec.has_value()) << spec.error().to_string();
  return std::move(*spec);
}

// In memory -> wire message -> bytes -> wire message -> in memory.
SpaceSpec through_the_wire(const SpaceSpec& spec) {
  // Checks that the decoded message equals the encoded one, so a byte-level loss shows apart from
  // a conversion loss.
  const pb::SpaceSpec message = wire::space_spec_to_proto(spec);
  const auto bytes = wire::encode_to_vector(message);
  auto decoded = wire::decode<pb::SpaceSpec>(wire::SharedBytes::adopt(bytes));
  EXPECT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, message);
  auto back = wire::space_spec_from_proto(*decoded);
  EXPECT_TRUE(back.has_value()) << back.error().to_string();
  return std::move(*back);
}

// Returns "accepted" on success. Otherwise it checks that the error is a DecodeError and returns
// its text, so each case compares one string.
std::string refusal(const pb::SpaceSpec& message) {
  auto converted = wire::space_spec_from_proto(message);
  if (converted) return "accepted";
  EXPECT_EQ(converted.error().kind(), grpc_layer::ProtocolError::Kind::DecodeError);
  return converted.error().to_string();
}

// Builds a wire Box directly, without in-memory validation, so malformed bounds can be assembled.
// Passing a bool selects the unbounded-flag arm of the bounds variant.
pb::SpaceSpec wire_box(std::vector<std::int64_t> shape, pb::DType dtype,
                       decltype(pb::BoxSpec::bounds) bounds) {
  pb::SpaceSpec spec;
  spec.shape = std::move(shape);
  spec.dtype = dtype;
  spec.spec = pb::BoxSpec{std::move(bounds)};
  return spec;
}

// Covers elementwise and uniform float bounds, unbounded, typed integer elementwise, full-range
// uint64 uniform, every space kind, a non-ASCII charset, nested containers, and the empty dict and
// tuple. 65504 is the largest finite float16.
TEST(ConvertSpaceSpec, EveryKindSurvivesTheRoundTrip) {
  const SpaceSpec box_f64 = ok(SpaceSpec::box_space({2}, ElementwiseBounds{{-1.5, 0.0}, {2.0, 1e300}}, DType::Float64));
  const SpaceSpec box_f32 = ok(SpaceSpec::box_space({2, 2}, UniformBounds{0.5, 1.0}, DType::Float32));
  const SpaceSpec box_f16 = ok(SpaceSpec::box_space({1}, UniformBounds{-2.0, 65504.0}, DType::Float16));
  const SpaceSpec box_unbounded = ok(SpaceSpec::box_space({3}, UnboundedBounds{true}, DType::Float32));
  const SpaceSpec box_u8 = ok(SpaceSpec::box_space({2}, TypedElementwiseBounds{{0, 1}, {9, 255}}, DType::Uint8));
  const SpaceSpec box_u64 = ok(SpaceSpec::box_space({1}, UintUniformBounds{0, std::numeric_limits<std::uint64_t>::max()}, DType::Uint64));
  const SpaceSpec discrete = ok(SpaceSpec::discrete(5, -2, DType::Int64));
  const SpaceSpec multi_binary = ok(SpaceSpec::multi_binary({{2, 3}, DType::Bool}));
  const SpaceSpec multi_discrete = ok(SpaceSpec::multi_discrete({{2}, {3, 4}, std::nullopt, DType::Int32}));
  const SpaceSpec text = ok(SpaceSpec::text("abc\xC3\xA9", 1, 8));
  const SpaceSpec tuple = ok(SpaceSpec::tuple({discrete, text}));
  const SpaceSpec dict = ok(SpaceSpec::dict({{"obs", box_f32}, {"nested", tuple}, {"flags", multi_binary}}));
  const SpaceSpec empty_dict = ok(SpaceSpec::dict({}));
  const SpaceSpec empty_tuple = ok(SpaceSpec::tuple({}));

  for (const SpaceSpec* spec : {&box_f64, &box_f32, &box_f16, &box_unbounded, &box_u8, &box_u64, &discrete,
                                &multi_binary, &multi_discrete, &text, &tuple, &dict, &empty_dict, &empty_tuple}) {
    // The spec's text identifies the failing case.
    EXPECT_EQ(through_the_wire(*spec), *spec) << spec->to_string();
  }
}

// Bounds travel as bytes of the dtype's width: 4 bytes for each float32 bound, 2 bytes per element
// for float16. An int8 uniform -5..5 comes back as one-byte typed bounds, with -5 as 0xFB. 65519
// encodes to the same bytes as the largest finite half.
TEST(ConvertSpaceSpec, FloatBoundsLeaveAsTypedBytesOfTheDtype) {
  const SpaceSpec f32 = ok(SpaceSpec::box_space({1}, UniformBounds{0.1, 1.0}, DType::Float32));
  const pb::SpaceSpec message = wire::space_spec_to_proto(f32);
  const auto& uniform = std::get<pb::UniformBounds>(std::get<pb::BoxSpec>(message.spec).bounds);
  EXPECT_EQ(uniform.low.size(), 4u);
  EXPECT_EQ(uniform.high, (Bytes{0x00, 0x00, 0x80, 0x3F}));
  // Read back, the bound is the float32 value widened, not the binary64 0.1.
  const SpaceSpec back = *wire::space_spec_from_proto(message);
  const auto& bounds = std::get<UniformBounds>(*std::get<BoxKind>(*back.kind).bounds);
  EXPECT_EQ(bounds.low, static_cast<double>(0.1f));
  EXPECT_NE(bounds.low, 0.1);

  // An integer dtype never comes back as binary64 bounds.
  const SpaceSpec i8 = ok(SpaceSpec::box_space({1}, UniformBounds{-5.0, 5.0}, DType::Int8));
  const SpaceSpec i8_back = *wire::space_spec_from_proto(wire::space_spec_to_proto(i8));
  EXPECT_EQ(std::get<TypedUniformBounds>(*std::get<BoxKind>(*i8_back.kind).bounds),
            (TypedUniformBounds{{0xFB}, {0x05}}));

  // Elementwise binary64 bounds of a float16 Box go out as two bytes per element.
  const SpaceSpec f16 = ok(SpaceSpec::box_space({2}, ElementwiseBounds{{0.0, -1.0}, {1.0, 65519.0}}, DType::Float16));
  const pb::SpaceSpec f16_message = wire::space_spec_to_proto(f16);
  const auto& elementwise = std::get<pb::ElementwiseBounds>(std::get<pb::BoxSpec>(f16_message.spec).bounds);
  EXPECT_EQ(elementwise.low, (Bytes{0x00, 0x00, 0x00, 0xBC}));
  EXPECT_EQ(elementwise.high, (Bytes{0x00, 0x3C, 0xFF, 0x7B}));
}

// A false flag is a real value, not absence. It converts to UnboundedBounds{false}, and converting
// back yields an identical message.
TEST(ConvertSpaceSpec, UnboundedFalseIsKeptBothWays) {
  const pb::SpaceSpec message = wire_box({2}, pb::DType::DTYPE_FLOAT32, false);
  const auto spec = wire::space_spec_from_proto(message);
  ASSERT_TRUE(spec.has_value()) << spec.error().to_string();
  EXPECT_EQ(std::get<UnboundedBounds>(*std::get<BoxKind>(*spec->kind).bounds).flag, false);
  EXPECT_EQ(wire::space_spec_to_proto(*spec), message);
}

// Dict keys keep their arrival order b, a; they are not sorted.
TEST(ConvertSpaceSpec, DictKeepsTheKeyOrderItArrivedIn) {
  pb::SpaceSpec dict;
  pb::DictSpec keys;
  keys.keys = {"b", "a"};
  keys.spaces = {wire::space_spec_to_proto(ok(SpaceSpec::discrete(2, 0, DType::Int64))),
                 wire::space_spec_to_proto(ok(SpaceSpec::text("", 1, 3)))};
  dict.spec = keys;
  const auto spec = wire::space_spec_from_proto(dict);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(std::get<DictKind>(*spec->kind).keys, (std::vector<std::string>{"b", "a"}));
}

// Integer dtypes clamp to the type's range and cut toward zero. 1000.5 becomes 127, -1000 becomes
// -128, -2.9 becomes -2 (FE FF little-endian), 255.9 becomes 255, and NaN becomes 0. 2^63 clamps
// to int64 max, and 1e30 to all-ones uint64. For Bool, any nonzero value including NaN is true,
// and -0.0 is false. Float16 65520 gives the bytes that decode_float_bound reads back as infinity.
// Unspecified writes 8-byte binary64.
TEST(ConvertSpaceSpec, EncodeFloatBoundClampsAndRounds) {
  struct Case {
    double value;
    DType dtype;
    Bytes bytes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1000.5, DType::Int8, {0x7F}},
      {-1000.0, DType::Int8, {0x80}},
      {nan, DType::Int8, {0x00}},
      {-2.9, DType::Int16, {0xFE, 0xFF}},
      {-3.0, DType::Uint8, {0x00}},
      {255.9, DType::Uint8, {0xFF}},
      {1e30, DType::Uint64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {9223372036854775808.0, DType::Int64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {-1e300, DType::Int64, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {nan, DType::Bool, {0x01}},
      {-0.0, DType::Bool, {0x00}},
      {0.25, DType::Bool, {0x01}},
      {65520.0, DType::Float16, {0x00, 0x7C}},
      {65519.0, DType::Float16, {0xFF, 0x7B}},
      {1.0, DType::Float32, {0x00, 0x00, 0x80, 0x3F}},
      {1.0, DType::Unspecified, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Case& c : cases) {
    // The dtype name is printed beside the value to identify a failing case.
    EXPECT_EQ(wire::encode_float_bound(c.value, c.dtype), c.bytes) << c.value << " as " << c.dtype.name();
  }
  EXPECT_EQ(wire::decode_float_bound(Bytes{0x00, 0x7C}, DType::Float16), std::numeric_limits<double>::infinity());
  EXPECT_EQ(wire::decode_float_bound(Bytes{0x00, 0x00, 0xC0, 0x3F}, DType::Float32), 1.5);
}

// Checks the order of checks as well as each exact text. A wrong length names the expected bytes
// and scalar count: one scalar for uniform, 6 Int16s (12 bytes) for shape {2,3}. In {2^62, 4, 0},
// overflow is reported before the zero dimension is reached. 2^61 x 2 elements fits, but at 8
// bytes each the byte length overflows. Uint64 low bytes all 0xFF above high bytes all 0x00 trip
// the low>high check at element 0.
TEST(ConvertSpaceSpec, MalformedSpecsAreRefusedWithTheirTexts) {
  using pb::DType;
  const auto text_spec = [] {
    pb::SpaceSpec spec;
    spec.dtype = DType::DTYPE_UINT8;
    spec.spec = pb::TextSpec{0, 0, ""};  // invalid as well: the dtype is looked at first
    return spec;
  };
  pb::SpaceSpec dtype_13 = text_spec();
  dtype_13.dtype = static_cast<DType>(13);
  pb::SpaceSpec dtype_minus_1 = text_spec();
  dtype_minus_1.dtype = static_cast<DType>(-1);

  pb::SpaceSpec dict_with_bad_child;
  pb::DictSpec dict;
  dict.keys = {"a", "obs"};
  // The first child is valid. The second has bounds but an unspecified dtype, so only it fails.
  dict.spaces = {wire_box({1}, DType::DTYPE_FLOAT32, true), wire_box({2}, DType::DTYPE_UNSPECIFIED, true)};
  dict_with_bad_child.spec = dict;

  struct Case {
    const char* name;
    pb::SpaceSpec message;
    std::string text;
  };
  const Case cases[] = {
      {"dtype 13", dtype_13, "decode error: unknown proto dtype value: 13"},
      {"dtype -1", dtype_minus_1, "decode error: unknown proto dtype value: -1"},
      {"uniform low too long",
       wire_box({2}, DType::DTYPE_FLOAT32, pb::UniformBounds{Bytes(8), Bytes(8)}),
       "decode error: Box bounds `low` carries 8 bytes; expected 4 (1 Float32 scalar(s))"},
      {"uniform high too short",
       wire_box({2}, DType::DTYPE_FLOAT32, pb::UniformBounds{Bytes(4), Bytes(3)}),
       "decode error: Box bounds `high` carries 3 bytes; expected 4 (1 Float32 scalar(s))"},
      {"uniform without dtype",
       wire_box({2}, DType::DTYPE_UNSPECIFIED, pb::UniformBounds{Bytes(4), Bytes(4)}),
       "decode error: Box bounds require a concrete dtype"},
      {"elementwise empty shape",
       wire_box({}, DType::DTYPE_UINT8, pb::ElementwiseBounds{Bytes(99), Bytes(1)}),
       "decode error: typed elementwise Box bounds require a non-empty shape"},
      {"elementwise zero dimension",
       wire_box({2, 0}, DType::DTYPE_UINT8, pb::ElementwiseBounds{Bytes(2), Bytes(2)}),
       "decode error: typed elementwise Box bounds shape[1] must be > 0"},
      {"elementwise negative dimension",
       wire_box({-2}, DType::DTYPE_UINT8, pb::ElementwiseBounds{}),
       "decode error: typed elementwise Box bounds shape[0] must be > 0"},
      {"elementwise product overflow",
       wire_box({std::int64_t{1} << 62, 4, 0}, DType::DTYPE_UINT8, pb::ElementwiseBounds{}),
       "decode error: typed elementwise Box bounds shape product overflowed"},
      {"elementwise byte length overflow",
       wire_box({std::int64_t{1} << 61, 2}, DType::DTYPE_FLOAT64, pb::ElementwiseBounds{}),
       "decode error: Box bounds byte length overflowed"},
      {"elementwise wrong count",
       wire_box({2, 3}, DType::DTYPE_INT16, pb::ElementwiseBounds{Bytes(12), Bytes(10)}),
       "decode error: Box bounds `high` carries 10 bytes; expected 12 (6 Int16 scalar(s))"},
      {"box without bounds", wire_box({2}, DType::DTYPE_FLOAT32, std::monostate{}),
       "decode error: $: [Box] bounds must be set"},
      {"typed bounds out of order",
       wire_box({1}, DType::DTYPE_UINT64, pb::UniformBounds{Bytes(8, 0xFF), Bytes(8, 0x00)}),
       "decode error: $: [Box] typed bounds invalid: low>high at element 0"},
      {"text lengths", text_spec(), "decode error: $: [Text] min_length must be > 0"},
      {"no kind", pb::SpaceSpec{}, "decode error: $: spec must be set"},
      // Each child is validated as a root of its own, so its label is "$".
      {"dict child", dict_with_bad_child, "decode error: $: [Box] dtype must be set"},
  };
  // Each malformed message goes through refusal, and its case name labels any mismatch.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.message), c.text) << c.name;
}

}  // namespace
