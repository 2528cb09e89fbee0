/*
 * Tests SpaceSpec::validate and the SpaceSpec factory functions, which build a spec and then
 * validate it. Each check asserts the first error's display text, which begins with a path label
 * ("$", "$.key", "$[i]") and often a bracketed kind. Many cases hold two faults at once to fix the
 * order in which checks run. Some factories check or encode their arguments before validation;
 * those errors carry the label "Box" instead of a path.
 */
#include "spaces/space_spec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrel {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// The Display text of the error, or "ok".
template <typename T>
std::string outcome(const std::expected<T, ValidationError>& result) {
  // Collapses any validation result to a string so that successes and errors fit one expected-text
  // column.
  return result ? "ok" : result.error().to_string();
}

// Builds a Box without calling box_space, so bounds go straight to validate without being encoded
// or checked first.
SpaceSpec raw_box(std::vector<std::int64_t> shape, std::optional<BoxBounds> bounds, DType dtype) {
  return SpaceSpec{std::move(shape), BoxKind{std::move(bounds)}, dtype};
}

// Narrows each int to a byte, letting byte tables be written as plain integer lists.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

struct SpecCase {
  const char* name;
  SpaceSpec spec;
  const char* expected;
};

void expect_cases(const std::vector<SpecCase>& cases) {
  for (const SpecCase& c : cases) {
    EXPECT_EQ(outcome(c.spec.validate()), c.expected) << c.name;
    // Running validate a second time must give the same result, so validation cannot alter the
    // spec or depend on an earlier call.
    EXPECT_EQ(outcome(c.spec.validate()), c.expected) << c.name << " (validated twice)";
  }
}

TEST(BoxSpec, StructuralChecksRunInOrder) {
  const UniformBounds unit{0.0, 1.0};
  // An empty shape is reported before the unspecified dtype, and only the first bad dimension is
  // named. A zero dimension is caught before the product is formed, so (2^40)^2 x 0 never
  // overflows. The product is counted in 64 bits: 2^32 x 2^32 = 2^64 overflows, while 2^32 x (2^32
  // - 1) fits.
  expect_cases({
      {"empty shape beats unspecified dtype", raw_box({}, unit, DType::Unspecified),
       "$: [Box] shape must be set (rank >= 1)"},
      {"dtype", raw_box({2}, unit, DType::Unspecified), "$: [Box] dtype must be set"},
      {"first bad dimension", raw_box({2, 0, -1}, unit, DType::Float32),
       "$: [Box] shape[1] must be > 0"},
      {"dimensions before product", raw_box({1ll << 40, 1ll << 40, 0}, unit, DType::Float32),
       "$: [Box] shape[2] must be > 0"},
      {"2^64 elements", raw_box({4294967296, 4294967296}, unit, DType::Float32),
       "$: Box.shape product overflowed"},
      {"just below 2^64", raw_box({4294967296, 4294967295}, unit, DType::Float32), "ok"},
      {"absent bounds", raw_box({2}, std::nullopt, DType::Float32), "$: [Box] bounds must be set"},
      {"unbounded whatever the flag", raw_box({2}, UnboundedBounds{false}, DType::Float32), "ok"},
  });
}

TEST(BoxSpec, UniformBoundsAndIntegerDtypeBounds) {
  const double two_63 = 9223372036854775808.0;
  // An out-of-range integer bound is accepted only when clamping it to the dtype would admit the
  // same values. So uint8 accepts low -5 and high 300, but rejects low 300 and high -1. For int64,
  // 2^63 fails as a low bound, while the largest double below it passes. NaN is checked before
  // order, and order before integer bounds. Bool accepts fractional bounds.
  expect_cases({
      {"NaN before order", raw_box({1}, UniformBounds{nan, 1.0}, DType::Float32),
       "$: [Box] scalar bounds invalid: NaN bound"},
      {"order", raw_box({1}, UniformBounds{2.0, 1.0}, DType::Float32),
       "$: [Box] scalar bounds invalid: low > high"},
      {"equal", raw_box({1}, UniformBounds{1.0, 1.0}, DType::Float32), "ok"},
      {"uint8 wide range passes", raw_box({1}, UniformBounds{-5.0, 300.0}, DType::Uint8), "ok"},
      {"uint8 low too high", raw_box({1}, UniformBounds{300.0, 400.0}, DType::Uint8),
       "$: [Box] integer-dtype bound low=300 is not representable in uint8 and would saturate to a "
       "different admitted set"},
      {"order before integer check", raw_box({1}, UniformBounds{0.0, -1.0}, DType::Uint8),
       "$: [Box] scalar bounds invalid: low > high"},
      {"fraction", raw_box({1}, UniformBounds{0.0, 2.5}, DType::Uint8),
       "$: [Box] integer-dtype bound high=2.5 must be a finite whole number"},
      {"infinite", raw_box({1}, UniformBounds{0.0, inf}, DType::Uint8),
       "$: [Box] integer-dtype bound high=inf must be a finite whole number"},
      {"uint8 high below zero", raw_box({1}, UniformBounds{-3.0, -1.0}, DType::Uint8),
       "$: [Box] integer-dtype bound high=-1 is not representable in uint8 and would saturate to a "
       "different admitted set"},
      {"bool takes fractions", raw_box({1}, UniformBounds{0.5, 0.7}, DType::Bool), "ok"},
      {"int64 2^63", raw_box({1}, UniformBounds{two_63, two_63}, DType::Int64),
       "$: [Box] integer-dtype bound low=9223372036854776000 is not representable in int64 and "
       "would saturate to a different admitted set"},
      {"int64 largest below 2^63",
       raw_box({1}, UniformBounds{9223372036854774784.0, two_63}, DType::Int64), "ok"},
      {"uint64 2^64 low", raw_box({1}, UniformBounds{18446744073709551616.0, inf}, DType::Uint64),
       "$: [Box] integer-dtype bound low=18446744073709552000 is not representable in uint64 and "
       "would saturate to a different admitted set"},
      {"int8 -128 high", raw_box({1}, UniformBounds{-200.0, -128.0}, DType::Int8), "ok"},
      {"int8 -129 high", raw_box({1}, UniformBounds{-200.0, -129.0}, DType::Int8),
       "$: [Box] integer-dtype bound high=-129 is not representable in int8 and would saturate to "
       "a different admitted set"},
  });
}

TEST(BoxSpec, ElementwiseBounds) {
  // Lengths are compared with each other first and then with the shape's 2 x 3 = 6 elements. Each
  // element is fully checked before the next: element 0 fails on order before element 1's NaN is
  // seen. The integer-dtype message names no element.
  expect_cases({
      {"length mismatch first",
       raw_box({2, 3}, ElementwiseBounds{{0, 0, 0}, {1, 1, 1, 1}}, DType::Float32),
       "$: [Box] tensor bounds invalid: low/high length mismatch"},
      {"expected length",
       raw_box({2, 3}, ElementwiseBounds{{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}, DType::Float32),
       "$: [Box] tensor bounds invalid: expected length 6"},
      {"element 0 complete before element 1",
       raw_box({2}, ElementwiseBounds{{0, nan}, {-1, 1}}, DType::Float32),
       "$: [Box] tensor bounds invalid: low>high at element 0"},
      {"NaN element", raw_box({2}, ElementwiseBounds{{0, nan}, {1, 1}}, DType::Float32),
       "$: [Box] tensor bounds invalid: NaN bound at element 1"},
      {"integer check unnamed element",
       raw_box({2}, ElementwiseBounds{{0, 0}, {1, 1.5}}, DType::Int16),
       "$: [Box] integer-dtype bound high=1.5 must be a finite whole number"},
      {"valid", raw_box({2}, ElementwiseBounds{{0, -inf}, {1, inf}}, DType::Float64), "ok"},
  });
}

TEST(BoxSpec, TypedBounds) {
  const auto ones = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const auto zeros = bytes({0, 0, 0, 0, 0, 0, 0, 0});
  const auto nan32 = bytes({0x00, 0x00, 0xC0, 0x7F});
  const auto one32 = bytes({0x00, 0x00, 0x80, 0x3F});
  // Each side must be element count times item size bytes, here 1 x 4 or 3 x 4. Typed bytes are
  // compared in the dtype's own terms: all-ones is above zero as uint64 but equals -1 as int64, so
  // only the unsigned case fails. The float32 NaN pattern is caught.
  expect_cases({
      {"length",
       raw_box({1}, TypedUniformBounds{one32, bytes({0, 0, 0x80, 0x3F, 0, 0, 0, 0})},
               DType::Float32),
       "$: [Box] typed bounds invalid: expected 4 bytes each (1 x 4-byte float32), got low=4, "
       "high=8"},
      {"elementwise length",
       raw_box(
           {3},
           TypedElementwiseBounds{bytes({0, 0, 0, 0, 0, 0, 0, 0}), std::vector<std::uint8_t>(12)},
           DType::Float32),
       "$: [Box] typed bounds invalid: expected 12 bytes each (3 x 4-byte float32), got low=8, "
       "high=12"},
      {"uint64 compares unsigned", raw_box({1}, TypedElementwiseBounds{ones, zeros}, DType::Uint64),
       "$: [Box] typed bounds invalid: low>high at element 0"},
      {"int64 compares signed", raw_box({1}, TypedElementwiseBounds{ones, zeros}, DType::Int64),
       "ok"},
      {"NaN", raw_box({1}, TypedUniformBounds{nan32, one32}, DType::Float32),
       "$: [Box] typed bounds invalid: NaN bound at element 0"},
      {"second element",
       raw_box({2}, TypedElementwiseBounds{bytes({0, 5}), bytes({1, 4})}, DType::Uint8),
       "$: [Box] typed bounds invalid: low>high at element 1"},
  });
}

TEST(BoxSpec, ConstructorEncodesIntegerBounds) {
  // Integer bounds are range-checked and encoded into typed bytes when the spec is built; a
  // failure carries the label "Box" and no path, because validate never runs.
  auto error = SpaceSpec::box_space({2}, IntUniformBounds{0, 256}, DType::Uint8);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().label, "Box");
  EXPECT_EQ(error.error().message,
            "cannot encode integer Box bounds: value 256 is out of range for Uint8");
  EXPECT_EQ(error.error().to_string(),
            "Box: cannot encode integer Box bounds: value 256 is out of range for Uint8");

  // Encoding succeeds here, and validate then finds low 5 above high 1 in the typed bytes.
  EXPECT_EQ(outcome(SpaceSpec::box_space({2}, IntUniformBounds{5, 1}, DType::Int32)),
            "$: [Box] typed bounds invalid: low>high at element 0");
  // The encoding error comes first, so the empty shape is never reported.
  EXPECT_EQ(outcome(SpaceSpec::box_space({}, IntUniformBounds{0, 1}, DType::Unspecified)),
            "Box: cannot encode integer Box bounds: cannot encode or decode scalars with "
            "unspecified dtype");
  // Low is checked and encoded before high is looked at.
  EXPECT_EQ(
      outcome(SpaceSpec::box_space({2}, IntElementwiseBounds{{0, -1}, {300, 300}}, DType::Uint8)),
      "Box: cannot encode integer Box bounds: value -1 is out of range for Uint8");
  EXPECT_EQ(
      outcome(SpaceSpec::box_space({2}, UintUniformBounds{0, 1ull << 63}, DType::Int64)),
      "Box: cannot encode integer Box bounds: value 9223372036854775808 is out of range for Int64");

  // Int16 values are encoded little-endian: -1 becomes FF FF, and 1 and 2 become 01 00 and 02 00.
  auto built = SpaceSpec::box_space({2}, IntElementwiseBounds{{-1, 0}, {1, 2}}, DType::Int16);
  ASSERT_TRUE(built);
  const auto& typed = std::get<TypedElementwiseBounds>(*std::get<BoxKind>(*built->kind).bounds);
  EXPECT_EQ(typed.low, bytes({0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(typed.high, bytes({1, 0, 2, 0}));

  auto full = SpaceSpec::box_space({1}, UintUniformBounds{0, ~0ull}, DType::Uint64);
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<TypedUniformBounds>(*std::get<BoxKind>(*full->kind).bounds).high,
            bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Integer bounds on a float dtype are stored as that float's bytes; uint 3 becomes the float32
  // 3.0.
  auto as_float = SpaceSpec::box_space({1}, UintUniformBounds{0, 3}, DType::Float32);
  ASSERT_TRUE(as_float);
  EXPECT_EQ(std::get<TypedUniformBounds>(*std::get<BoxKind>(*as_float->kind).bounds).high,
            bytes({0x00, 0x00, 0x40, 0x40}));

  // Floating-point bounds are kept as they are and stay in the "uniform" arm.
  auto passthrough = SpaceSpec::box_space({2, 2}, UniformBounds{0.0, 1.0}, DType::Float64);
  ASSERT_TRUE(passthrough);
  EXPECT_EQ(box_bounds_arm_name(*std::get<BoxKind>(*passthrough->kind).bounds), "uniform");
}

TEST(SpaceSpec, SpecWithoutKindAndLabels) {
  SpaceSpec no_kind;
  // validate_at puts the given path at the front of the message; a spec with no kind fails before
  // any per-kind check.
  EXPECT_EQ(outcome(no_kind.validate_at("$.obs")), "$.obs: spec must be set");
}

TEST(DiscreteSpec, ChecksInOrder) {
  const struct {
    std::int64_t n, start;
    DType dtype;
    const char* expected;
  } cases[] = {
      {0, 0, DType::Int64, "$: [Discrete] n must be > 0"},
      {3, 9223372036854775807, DType::Int64, "$: [Discrete] start + (n-1) overflowed i64"},
      {1, 9223372036854775807, DType::Int64, "ok"},
      {300, 0, DType::Uint8, "$: [Discrete] value 299 does not fit dtype uint8"},
      {2, -1, DType::Uint8, "$: [Discrete] value -1 does not fit dtype uint8"},
      {5, 0, DType::Int16, "$: [Discrete] Discrete.dtype must be an integer type; got Int16"},
      {5, 0, DType::Unspecified, "$: [Discrete] dtype must be set"},
      {5, 0, DType::Uint8, "ok"},
      {2, std::numeric_limits<std::int64_t>::min(), DType::Int64, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(SpaceSpec::discrete(c.n, c.start, c.dtype)), c.expected);
  // The shape check runs before n and dtype, since n = 0 and an unspecified dtype go unreported
  // here.
  EXPECT_EQ(outcome(SpaceSpec{{1}, DiscreteKind{0, 0}, DType::Unspecified}.validate()),
            "$: [Discrete] shape must be empty");
}

TEST(MultiBinarySpec, ChecksInOrder) {
  EXPECT_EQ(outcome(SpaceSpec::multi_binary({{}, DType::Float32})),
            "$: [MultiBinary] shape must be set (rank >= 1)");
  EXPECT_EQ(outcome(SpaceSpec::multi_binary({{3}, DType::Float32})),
            "$: [MultiBinary] dtype must be a single-byte type (bool/uint8/int8), got float32");
  EXPECT_EQ(outcome(SpaceSpec::multi_binary({{3}, DType::Unspecified})),
            "$: [MultiBinary] dtype must be set");
  EXPECT_EQ(outcome(SpaceSpec::multi_binary({{3, 0}, DType::Int8})),
            "$: [MultiBinary] shape[1] must be > 0");
  // No product check: the count is formed where a value is checked.
  EXPECT_EQ(outcome(SpaceSpec::multi_binary({{1ll << 40, 1ll << 40}, DType::Bool})), "ok");
  // with_len(n) yields shape {n} and the default dtype Uint8.
  auto four = SpaceSpec::multi_binary(MultiBinaryArgs::with_len(4));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->shape, std::vector<std::int64_t>{4});
  EXPECT_EQ(four->dtype, DType::Uint8);
}

TEST(MultiDiscreteSpec, ChecksInOrder) {
  const struct {
    std::vector<std::int64_t> shape, nvec;
    DType dtype;
    const char* expected;
  } cases[] = {
      {{2}, {3, 4}, DType::Int64, "ok"},
      {{3},
       {3, 4},
       DType::Int64,
       "$: [MultiDiscrete] shape mismatch: expected len(nvec) == numel(shape)"},
      {{1}, {257}, DType::Uint8, "$: [MultiDiscrete] nvec[0] - 1 = 256 does not fit dtype uint8"},
      {{1}, {256}, DType::Uint8, "ok"},
      {{2}, {3, 4}, DType::Bool, "$: [MultiDiscrete] dtype must be an integer type, got bool"},
      {{2}, {3, 4}, DType::Unspecified, "$: [MultiDiscrete] dtype must be set"},
      {{0}, {3}, DType::Int64, "$: [MultiDiscrete] MultiDiscrete.shape[0] must be > 0"},
      {{2}, {2, 0, 5}, DType::Int64, "$: [MultiDiscrete] nvec[1] must be > 0"},
      {{1ll << 62, 4, 0}, {1}, DType::Int64, "$: MultiDiscrete.shape product overflowed"},
      {{2}, {}, DType::Int64, "$: [MultiDiscrete] nvec must be non-empty"},
      {{}, {1}, DType::Int64, "$: [MultiDiscrete] shape must be set (rank >= 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(SpaceSpec::multi_discrete({c.shape, c.nvec, std::nullopt, c.dtype})),
              c.expected);
  }
  // A ValidationError passed in with the arguments is returned unchanged, ahead of every other
  // check.
  const ValidationError carried("$[3]", "nested nvec must be rectangular");
  auto result = SpaceSpec::multi_discrete({{2}, {3, 4}, carried, DType::Int64});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), carried);
}

TEST(TextSpec, ChecksInOrder) {
  // The order is min_length > 0, then max_length > 0, then min <= max; so (0, 0) reports
  // min_length. A charset with repeated characters is accepted.
  EXPECT_EQ(outcome(SpaceSpec::text("", 1, 0)), "$: [Text] max_length must be > 0");
  EXPECT_EQ(outcome(SpaceSpec::text("", 5, 3)), "$: [Text] min_length must be <= max_length");
  EXPECT_EQ(outcome(SpaceSpec::text("", 0, 0)), "$: [Text] min_length must be > 0");
  EXPECT_EQ(outcome(SpaceSpec::text("aa", 1, 1)), "ok");
  EXPECT_EQ(outcome(SpaceSpec{{}, TextKind{"", 1, 2}, DType::Int8}.validate()),
            "$: [Text] dtype must be uint8");
  EXPECT_EQ(outcome(SpaceSpec{{1}, TextKind{"", 1, 2}, DType::Uint8}.validate()),
            "$: [Text] shape must be empty");
}

// Builds an unvalidated Discrete space starting at 0, used as the child in composite cases.
SpaceSpec discrete(std::int64_t n) { return SpaceSpec{{}, DiscreteKind{n, 0}, DType::Int64}; }

SpaceSpec raw_dict(std::vector<std::string> keys, std::vector<SpaceSpec> spaces) {
  return SpaceSpec{{}, DictKind{std::move(keys), std::move(spaces)}, DType::Unspecified};
}

TEST(CompositeSpec, DictAndTupleChecksAndChildLabels) {
  const SpaceSpec bad_box = raw_box({2}, UnboundedBounds{}, DType::Unspecified);
  // Entries are checked one at a time, key and then child: the bad child under "x" is reported
  // before the empty key that follows it. Child errors carry the path built up so far, such as
  // $.obs, $[1] or $[0].a. A Dict or Tuple must have an unspecified dtype and an empty shape, and
  // an empty one is valid.
  expect_cases({
      {"duplicate", raw_dict({"a", "a"}, {discrete(2), discrete(2)}),
       "$: [Dict] keys must be unique; duplicate: a"},
      {"empty key", raw_dict({"x", ""}, {discrete(2), discrete(2)}),
       "$: [Dict] keys must be non-empty"},
      {"child before later key", raw_dict({"x", ""}, {discrete(0), discrete(2)}),
       "$.x: [Discrete] n must be > 0"},
      {"length", raw_dict({"a", "b"}, {discrete(2)}), "$: [Dict] keys/spaces length mismatch"},
      {"no keys", raw_dict({}, {}), "ok"},
      {"dict child", raw_dict({"obs"}, {bad_box}), "$.obs: [Box] dtype must be set"},
      {"tuple child", SpaceSpec{{}, TupleKind{{discrete(2), discrete(0)}}, DType::Unspecified},
       "$[1]: [Discrete] n must be > 0"},
      {"nested", SpaceSpec{{}, TupleKind{{raw_dict({"a"}, {discrete(0)})}}, DType::Unspecified},
       "$[0].a: [Discrete] n must be > 0"},
      {"dict dtype", SpaceSpec{{}, DictKind{}, DType::Int8},
       "$: [Dict] dtype must be 'UNSPECIFIED'"},
      {"dict shape", SpaceSpec{{1}, DictKind{}, DType::Unspecified},
       "$: [Dict] shape must be empty"},
      {"tuple dtype", SpaceSpec{{}, TupleKind{}, DType::Int8},
       "$: [Tuple] dtype must be 'UNSPECIFIED'"},
      {"tuple shape", SpaceSpec{{2}, TupleKind{}, DType::Unspecified},
       "$: [Tuple] shape must be empty"},
      {"empty tuple", SpaceSpec{{}, TupleKind{}, DType::Unspecified}, "ok"},
  });
}

TEST(CompositeSpec, DictConstructorSortsKeysByBytes) {
  // std::map already orders keys by byte comparison, so the two-byte UTF-8 key sorts after both
  // ASCII keys; each space stays with its key, as the discrete(4) under "a" shows.
  std::map<std::string, SpaceSpec> entries;
  entries.emplace("b", discrete(3));
  entries.emplace("a", discrete(4));
  entries.emplace("\xC3\xA9", discrete(5));  // above every ASCII key in byte order
  auto spec = SpaceSpec::dict(std::move(entries));
  ASSERT_TRUE(spec);
  const auto& kind = std::get<DictKind>(*spec->kind);
  EXPECT_EQ(kind.keys, (std::vector<std::string>{"a", "b", "\xC3\xA9"}));
  EXPECT_EQ(kind.spaces[0], discrete(4));

  // tuple validates the spec it builds, reporting the bad second child at $[1].
  auto tuple = SpaceSpec::tuple({discrete(2), discrete(0)});
  EXPECT_EQ(outcome(tuple), "$[1]: [Discrete] n must be > 0");
}

TEST(SpaceSpec, CloneIsDeep) {
  SpaceSpec original =
      raw_dict({"a"}, {raw_box({2}, ElementwiseBounds{{0, 0}, {1, 1}}, DType::Float32)});
  // The clone must equal the original, yet changing a nested bound in the clone must not reach the
  // original, so nothing is shared between them.
  SpaceSpec copy = original.clone();
  EXPECT_EQ(copy, original);
  std::get<ElementwiseBounds>(
      *std::get<BoxKind>(*std::get<DictKind>(*copy.kind).spaces[0].kind).bounds)
      .low[0] = -1;
  EXPECT_NE(copy, original);
  const std::vector<SpaceSpec> list = {discrete(2), original};
  // clone_space_specs copies a whole list, and every cloned element compares equal to its source.
  EXPECT_EQ(clone_space_specs(list), list);
}

}  // namespace
}  // namespace tovrel
