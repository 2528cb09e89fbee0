/*
 * Pins the display text of SpaceSpec::to_string for every space kind and of unicode::quoted. Specs
 * are built directly, without validation, so the cases also show how malformed or partial specs
 * are printed. Each table row pairs a spec or a raw string with its exact expected output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/unicode.hpp"
#include "spaces/space_spec.hpp"

namespace tovrel {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Builds a Box spec as given; nothing is checked, so invalid shapes and dtypes reach to_string
// unchanged.
SpaceSpec box(std::vector<std::int64_t> shape, std::optional<BoxBounds> bounds, DType dtype) {
  return SpaceSpec{std::move(shape), BoxKind{std::move(bounds)}, dtype};
}

// Writes the low width bytes of value, least significant first; for example le_bytes(0x3F800000,
// 4) gives 00 00 80 3F.
std::vector<std::uint8_t> le_bytes(std::uint64_t value, int width) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

SpaceSpec discrete(std::int64_t n, std::int64_t start = 0) {
  return SpaceSpec{{}, DiscreteKind{n, start}, DType::Int64};
}

// Absent bounds print like unbounded ones. Numbers always carry a decimal point and no exponent,
// so 1e20 is written in full and 1e-7 as 0.0000001. Typed bytes are decoded by dtype and then
// printed as doubles, so int64 and uint64 maxima show their nearest double. Bytes that do not form
// one element print "?", and elementwise bounds show an ellipsis.
TEST(SpaceDisplay, Box) {
  const struct {
    SpaceSpec spec;
    const char* text;
  } cases[] = {
      {box({3}, UnboundedBounds{}, DType::Float32), "Box(-inf, inf, (3,), float32)"},
      {box({3}, std::nullopt, DType::Float32), "Box(-inf, inf, (3,), float32)"},
      {box({2, 2}, UniformBounds{0.0, 1.0}, DType::Float64), "Box(0.0, 1.0, (2, 2), float64)"},
      {box({2, 2}, UniformBounds{-1.5, 1e20}, DType::Float64),
       "Box(-1.5, 100000000000000000000.0, (2, 2), float64)"},
      {box({1}, UniformBounds{-0.0, 1e-7}, DType::Float64), "Box(-0.0, 0.0000001, (1,), float64)"},
      {box({1}, UniformBounds{-inf, std::nan("")}, DType::Float64),
       "Box(-inf, NaN, (1,), float64)"},
      {box({84, 84, 3}, TypedUniformBounds{{0x00}, {0xFF}}, DType::Uint8),
       "Box(0.0, 255.0, (84, 84, 3), uint8)"},
      {box({1}, TypedUniformBounds{le_bytes(0, 8), le_bytes(0x7FFFFFFFFFFFFFFF, 8)}, DType::Int64),
       "Box(0.0, 9223372036854776000.0, (1,), int64)"},
      {box({1}, TypedUniformBounds{le_bytes(~0ull, 8), le_bytes(~0ull, 8)}, DType::Int64),
       "Box(-1.0, -1.0, (1,), int64)"},
      {box({1}, TypedUniformBounds{le_bytes(0, 8), le_bytes(~0ull, 8)}, DType::Uint64),
       "Box(0.0, 18446744073709552000.0, (1,), uint64)"},
      {box({1}, TypedUniformBounds{{0, 0, 0}, le_bytes(0x3F800000, 4)}, DType::Float32),
       "Box(?, 1.0, (1,), float32)"},
      {box({1}, TypedUniformBounds{{}, {1}}, DType::Bool), "Box(?, 1.0, (1,), bool)"},
      {box({2}, ElementwiseBounds{{0, 1}, {2, 3}}, DType::Float32),
       "Box([\u2026], [\u2026], (2,), float32)"},
      {box({2}, TypedElementwiseBounds{{0, 1}, {2, 3}}, DType::Uint8),
       "Box([\u2026], [\u2026], (2,), uint8)"},
      {box({-2}, UnboundedBounds{}, DType::Unspecified), "Box(-inf, inf, (-2,), unspecified)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.to_string(), c.text);
}

// Discrete omits start when it is 0, and Text omits an empty charset but quotes and escapes a
// given one. A Dict pairs keys with spaces only as far as both lists reach, so a missing space
// drops its key. A default spec prints as Unspecified with an empty shape.
TEST(SpaceDisplay, OtherKinds) {
  const auto dict = [](std::vector<std::string> keys, std::vector<SpaceSpec> spaces) {
    return SpaceSpec{{}, DictKind{std::move(keys), std::move(spaces)}, DType::Unspecified};
  };
  const auto tuple = [](std::vector<SpaceSpec> spaces) {
    return SpaceSpec{{}, TupleKind{std::move(spaces)}, DType::Unspecified};
  };
  const struct {
    SpaceSpec spec;
    const char* text;
  } cases[] = {
      {discrete(5), "Discrete(5)"},
      {discrete(5, 1), "Discrete(5, start=1)"},
      {discrete(5, -3), "Discrete(5, start=-3)"},
      {SpaceSpec{{4}, MultiBinaryKind{}, DType::Int8}, "MultiBinary((4,))"},
      {SpaceSpec{{2, 3}, MultiBinaryKind{}, DType::Int8}, "MultiBinary((2, 3))"},
      {SpaceSpec{{2}, MultiDiscreteKind{{3, 4}}, DType::Int64}, "MultiDiscrete([3, 4])"},
      {SpaceSpec{{2}, MultiDiscreteKind{{}}, DType::Int64}, "MultiDiscrete([])"},
      {SpaceSpec{{}, TextKind{"", 1, 10}, DType::Uint8}, "Text(1, 10)"},
      {SpaceSpec{{}, TextKind{"ab", 1, 10}, DType::Uint8}, "Text(1, 10, charset=\"ab\")"},
      {SpaceSpec{{}, TextKind{"a\"\n", 1, 10}, DType::Uint8}, "Text(1, 10, charset=\"a\\\"\\n\")"},
      {dict({"a", "b"}, {discrete(3), discrete(4)}),
       "Dict(\"a\": Discrete(3), \"b\": Discrete(4))"},
      {dict({"a", "b"}, {discrete(3)}), "Dict(\"a\": Discrete(3))"},
      {dict({}, {}), "Dict()"},
      {tuple({discrete(2), discrete(3)}), "Tuple(Discrete(2), Discrete(3))"},
      {tuple({discrete(2)}), "Tuple(Discrete(2))"},
      {tuple({}), "Tuple()"},
      {tuple({dict({"x"}, {tuple({})})}), "Tuple(Dict(\"x\": Tuple()))"},
      {SpaceSpec{}, "Unspecified(())"},
      {SpaceSpec{{2, 3}, std::nullopt, DType::Unspecified}, "Unspecified((2, 3))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.to_string(), c.text);
}

TEST(SpaceDisplay, QuotedTextEscapes) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"plain 'single'", "\"plain 'single'\""},
      {"back\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"nbsp\xC2\xA0"
       "x",
       "\"nbsp\\u{a0}x\""},                   // Zs other than the ASCII space
      {"zw\xE2\x80\x8B", "\"zw\\u{200b}\""},  // Cf
      {"e\xCC\x81", "\"e\\u{301}\""},         // a combining mark is escaped
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},  // printable stays
      {"\xF3\xB0\x80\x80", "\"\\u{f0000}\""},                        // Co
      {"\xCD\xB8", "\"\\u{378}\""},                                  // Cn
      {"bad\xFF", "\"bad\\xff\""},                                   // malformed UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::quoted(c.text), c.quoted) << c.text;
  // The NUL is built with an explicit length, since a C string would end at it; it comes out as
  // \0.
  EXPECT_EQ(unicode::quoted(std::string("a\0b", 3)), "\"a\\0b\"");
}

}  // namespace
}  // namespace tovrel
