/*
 * Checks how values are graded against space specifications. check_value returns Valid, Invalid or
 * OutOfBounds, with an error that carries a label path such as "$", "$.b" or "$[1].b" and a
 * message. Box cases cover dtype and shape matching, NaN, infinite and typed bounds, malformed
 * bounds and strided tensors, and compare the fast walk with the reference walk on random inputs.
 * Discrete, MultiDiscrete, MultiBinary, Text, Dict and Tuple get range, size, charset and key
 * checks. A validation policy maps grades to Accept, Warn or Reject and is parsed from text or
 * from the TOVREL_VALIDATION_POLICY environment variable.
 */
#include "spaces/value_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "spaces/label_path.hpp"
#include "spaces/value_checks.hpp"

namespace tovrel {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Copies the values' bytes exactly as they lie in host memory; used to build typed bounds and raw
// storage.
template <typename T>
std::vector<std::uint8_t> le(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

// value() throws if construction fails, so a malformed fixture stops the test instead of yielding
// a bad tensor.
template <typename T>
Tensor tensor_of(std::vector<T> values, std::vector<std::int64_t> shape, DType dtype) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return Tensor::from_bytes(std::move(bytes), std::move(shape), dtype).value();
}

// Builds a Box space; std::nullopt bounds means the space declares no bounds.
SpaceSpec box(std::vector<std::int64_t> shape, std::optional<BoxBounds> bounds, DType dtype) {
  return SpaceSpec{std::move(shape), BoxKind{std::move(bounds)}, dtype};
}

// "valid", or the grade and the Display text of the error.
std::string outcome(const ValueCheck& check) {
  // Prefixes the grade, so a test tells an invalid value from an out-of-bounds one as well as the
  // message.
  switch (check.kind) {
    case ValueCheck::Kind::Valid: return "valid";
    case ValueCheck::Kind::Invalid: return "invalid " + check.error->to_string();
    case ValueCheck::Kind::OutOfBounds: return "out of bounds " + check.error->to_string();
  }
  // Reached only if kind holds a value outside the three listed enumerators.
  return "?";
}

std::string check(const SpaceSpec& spec, const ValueTree& value) {
  return outcome(check_value(spec, value));
}

TEST(BoxValueCheck, FormBoundsAndNaNPrecedence) {
  const SpaceSpec unit = box({2}, UniformBounds{0.0, 1.0}, DType::Float32);
  EXPECT_EQ(check(unit, ValueTree::box(tensor_of<float>({0.5f, 1.0f}, {2}, DType::Float32))),
            "valid");
  // High bounds are inclusive: 1.0 passes while 2.0 fails, and the failing element is named by its
  // index.
  EXPECT_EQ(check(unit, ValueTree::box(tensor_of<float>({0.5f, 2.0f}, {2}, DType::Float32))),
            "out of bounds $: Box value at element 1 out of bounds: above high bound");
  EXPECT_EQ(check(unit, ValueTree::box(tensor_of<float>({-1.0f, 0.5f}, {2}, DType::Float32))),
            "out of bounds $: Box value at element 0 out of bounds: below low bound");
  // Element 0 is above the high bound, but the NaN at element 1 is reported as Invalid, so NaN
  // outranks an out-of-bounds element that comes before it.
  EXPECT_EQ(check(unit, ValueTree::box(tensor_of<float>({2.0f, NAN}, {2}, DType::Float32))),
            "invalid $: Box value at element 1 is NaN");
  // The dtype is checked before any element is read.
  EXPECT_EQ(check(unit, ValueTree::box(tensor_of<double>({0.5, 0.5}, {2}, DType::Float64))),
            "invalid $: dtype mismatch: expected Float32, got Float64");
  EXPECT_EQ(check(unit, ValueTree::box(tensor_of<float>({0, 0, 0}, {3}, DType::Float32))),
            "invalid $: shape mismatch: expected [2], got [3]");
  // Shapes are compared exactly, not by element count: [3, 2] and [2, 3] both hold six elements,
  // yet they do not match.
  EXPECT_EQ(check(box({2, 3}, UnboundedBounds{}, DType::Float32),
                  ValueTree::box(tensor_of<float>({0, 0, 0, 0, 0, 0}, {3, 2}, DType::Float32))),
            "invalid $: shape mismatch: expected [2, 3], got [3, 2]");
  EXPECT_EQ(check(unit, ValueTree::discrete(0)), "invalid $: expected Box value");
}

TEST(BoxValueCheck, NonFiniteAndTypedBounds) {
  const auto values = ValueTree::box(tensor_of<float>({-INFINITY, INFINITY}, {2}, DType::Float32));
  // Infinite float bounds admit infinite values.
  EXPECT_EQ(check(box({2}, UniformBounds{-inf, inf}, DType::Float32), values), "valid");
  EXPECT_EQ(check(box({2}, UniformBounds{0.0, inf}, DType::Float32), values),
            "out of bounds $: Box value at element 0 out of bounds: below low bound");
  // A NaN float bound means no bound on that side.
  EXPECT_EQ(check(box({2}, UniformBounds{nan, nan}, DType::Float32), values), "valid");
  // An elementwise low of +inf still admits -inf, so an untyped infinite bound leaves that side
  // open, unlike the typed case below.
  EXPECT_EQ(check(box({2}, ElementwiseBounds{{inf, 0.0}, {inf, inf}}, DType::Float32), values),
            "valid");

  // Typed bounds are the dtype's own bytes, here 0 and 10 for Uint8; 10 is inside and 11 is above.
  const SpaceSpec typed = box({1}, TypedUniformBounds{{0x00}, {0x0A}}, DType::Uint8);
  EXPECT_EQ(check(typed, ValueTree::box(tensor_of<std::uint8_t>({11}, {1}, DType::Uint8))),
            "out of bounds $: Box value at element 0 out of bounds: above high bound");
  EXPECT_EQ(check(typed, ValueTree::box(tensor_of<std::uint8_t>({10}, {1}, DType::Uint8))),
            "valid");
  // A typed infinite bound is a bound; a typed NaN bound never fails.
  EXPECT_EQ(check(box({1}, TypedUniformBounds{le<float>({INFINITY}), le<float>({INFINITY})},
                      DType::Float32),
                  ValueTree::box(tensor_of<float>({1.0f}, {1}, DType::Float32))),
            "out of bounds $: Box value at element 0 out of bounds: below low bound");
  EXPECT_EQ(check(box({1}, TypedUniformBounds{le<float>({NAN}), le<float>({NAN})}, DType::Float32),
                  ValueTree::box(tensor_of<float>({1.0f}, {1}, DType::Float32))),
            "valid");
  // Exact between integers and floats: 2^53 + 1 lies above 2^53.
  EXPECT_EQ(check(box({1}, UniformBounds{0.0, 9007199254740992.0}, DType::Int64),
                  ValueTree::box(tensor_of<std::int64_t>({9007199254740993}, {1}, DType::Int64))),
            "out of bounds $: Box value at element 0 out of bounds: above high bound");
  // uint64 elements compare unsigned.
  EXPECT_EQ(
      check(box({1}, TypedUniformBounds{le<std::uint64_t>({0}), le<std::uint64_t>({1ull << 63})},
                DType::Uint64),
            ValueTree::box(tensor_of<std::uint64_t>({~0ull}, {1}, DType::Uint64))),
      "out of bounds $: Box value at element 0 out of bounds: above high bound");
}

// Malformed bounds give an Invalid result with a message rather than a crash.
TEST(BoxValueCheck, InconsistentBoundsAreInvalidNotACrash) {
  const auto value = ValueTree::box(tensor_of<float>({0, 0}, {2}, DType::Float32));
  EXPECT_EQ(
      check(box({2}, ElementwiseBounds{{0.0}, {1.0, 1.0}}, DType::Float32), value),
      "invalid $: Box elementwise bounds length mismatch: expected 2 elements, got low=1, high=2");
  // Three bytes cannot be split into 4-byte Float32 elements.
  EXPECT_EQ(
      check(box({2}, TypedUniformBounds{{0, 0, 0}, le<float>({1.0f})}, DType::Float32), value),
      "invalid $: cannot decode typed Box bounds: byte length 3 is not a multiple of element size "
      "4 "
      "for Float32");
  EXPECT_EQ(
      check(box({2}, TypedElementwiseBounds{le<float>({0, 0}), le<float>({1})}, DType::Float32),
            value),
      "invalid $: Box typed bounds length mismatch: expected 2 elements, got 1");
  // With no bounds declared, only form, dtype and shape are checked.
  EXPECT_EQ(check(box({2}, std::nullopt, DType::Float32), value), "valid");
}

TEST(BoxValueCheck, StridedTensorIsReadInRowMajorOrder) {
  // Storage holds [[0, 1], [2, 30]]; the transposed view reads 0, 2, 1, 30.
  auto storage = AlignedBytes::copy_from_slice(le<float>({0, 1, 2, 30}));
  // Strides {1, 2} read storage index i + 2*j for element (i, j).
  auto transposed =
      Tensor::from_parts(storage, DType::Float32, {2, 2}, std::vector<std::int64_t>{1, 2}, 0);
  ASSERT_TRUE(transposed);
  // Element 3 in row-major order reads 30, which is above 10.
  EXPECT_EQ(
      check(box({2, 2}, UniformBounds{0.0, 10.0}, DType::Float32), ValueTree::box(*transposed)),
      "out of bounds $: Box value at element 3 out of bounds: above high bound");
  // Element 2 reads storage value 1, which is above its own high bound of 0.5; elements 0 and 1
  // are within bounds.
  EXPECT_EQ(check(box({2, 2}, ElementwiseBounds{{0, 0, 0, 0}, {10, 10, 0.5, 100}}, DType::Float32),
                  ValueTree::box(*transposed)),
            "out of bounds $: Box value at element 2 out of bounds: above high bound");
}

// The native walks must agree with the exact scalar walk on every dtype and bounds form.
TEST(BoxValueCheck, NativeWalkAgreesWithScalarWalk) {
  // A fixed seed keeps every round reproducible when an assertion fails.
  std::mt19937_64 rng(7);
  const DType dtypes[] = {DType::Bool,   DType::Uint8,   DType::Uint16,  DType::Uint32,
                          DType::Uint64, DType::Int8,    DType::Int16,   DType::Int32,
                          DType::Int64,  DType::Float16, DType::Float32, DType::Float64};
  // Signed zeros, halves, values at and just past common integer limits, very large magnitudes,
  // infinities and NaN, so conversions and rounding are exercised.
  const double specials[] = {0.0,     -0.0,         1.0,  -1.0,  0.5, 255.0, 256.0, -129.0,
                             65535.5, 4294967295.0, 1e30, -1e30, inf, -inf,  nan};
  auto pick = [&] { return specials[rng() % std::size(specials)]; };
  // Counts results by the integer value of the kind, so the checks at the end can see that each
  // grade came up.
  int seen[3] = {0, 0, 0};  // by ValueCheck::Kind
  for (DType dtype : dtypes) {
    const std::size_t item = dtype.item_size();
    for (int round = 0; round < 300; ++round) {
      // Each round uses a one-dimensional box of 1 to 5 elements.
      const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 5);
      std::vector<std::uint8_t> bytes(n * item);
      std::vector<Scalar> scalars;
      for (std::int64_t i = 0; i < n; ++i) {
        // Half raw bits (any value of the dtype), half values near the interesting bounds.
        if (rng() % 2) {
          for (std::size_t b = 0; b < item; ++b)
            bytes[i * item + b] = static_cast<std::uint8_t>(rng());
        } else {
          std::vector<std::uint8_t> one;
          // encode_scalar writes the value in the dtype's encoding into one, and the first item
          // bytes are copied into this element's slot.
          encode_scalar(Scalar::Float(std::isnan(pick()) && !dtype.is_float() ? 0.0 : pick()),
                        dtype, one);
          std::memcpy(&bytes[i * item], one.data(), item);
        }
      }
      std::optional<BoxBounds> bounds;
      // Picks one of five bounds forms: uniform, elementwise, typed uniform, typed elementwise or
      // unbounded.
      switch (rng() % 5) {
        case 0: bounds = UniformBounds{pick(), pick()}; break;
        case 1: {
          ElementwiseBounds e;
          for (std::int64_t i = 0; i < n; ++i) e.low.push_back(pick()), e.high.push_back(pick());
          bounds = e;
          break;
        }
        case 2: {
          // Typed uniform bounds are one element's worth of random bytes for each side.
          std::vector<std::uint8_t> low(item), high(item);
          for (std::size_t b = 0; b < item; ++b)
            low[b] = static_cast<std::uint8_t>(rng()), high[b] = static_cast<std::uint8_t>(rng());
          bounds = TypedUniformBounds{low, high};
          break;
        }
        case 3: {
          std::vector<std::uint8_t> low(n * item), high(n * item);
          // About a quarter of low bytes are forced to 0 and of high bytes to 0xFF, which widens
          // these bounds.
          for (auto& b : low) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
          for (auto& b : high) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
          bounds = TypedElementwiseBounds{low, high};
          break;
        }
        default: bounds = UnboundedBounds{};
      }
      const SpaceSpec spec = box({n}, bounds, dtype);
      const ValueTree value = ValueTree::box(Tensor::from_bytes(bytes, {n}, dtype).value());
      const BoxKind& kind = std::get<BoxKind>(*spec.kind);
      const LabelPath root("$");
      // The fast and reference results are compared as outcome strings, so both the grade and the
      // message must agree.
      const ValueCheck fast = value_checks::check_box_value(spec, kind, value, root);
      ASSERT_EQ(outcome(fast),
                outcome(value_checks::check_box_value_reference(spec, kind, value, root)))
          << dtype.name() << " round " << round << " spec " << spec.to_string();
      ++seen[static_cast<int>(fast.kind)];
    }
  }
  // Every grade of outcome was exercised, not only the easy one.
  EXPECT_GT(seen[0], 300);
  EXPECT_GT(seen[1], 50);
  EXPECT_GT(seen[2], 300);
}

TEST(ValueCheck, DiscreteMultiBinaryMultiDiscrete) {
  // A count of 3 starting at -1 admits the range [-1, 2).
  const SpaceSpec discrete{{}, DiscreteKind{3, -1}, DType::Int64};
  EXPECT_EQ(check(discrete, ValueTree::discrete(1)), "valid");
  EXPECT_EQ(check(discrete, ValueTree::discrete(-1)), "valid");
  EXPECT_EQ(check(discrete, ValueTree::discrete(2)), "invalid $: value 2 not in range [-1, 2)");
  EXPECT_EQ(check(discrete, ValueTree::discrete(-2)), "invalid $: value -2 not in range [-1, 2)");
  EXPECT_EQ(check(discrete, ValueTree::text("x")), "invalid $: expected Discrete value");
  // With start at the int64 maximum the end is not representable, so the message writes it as
  // i64::MAX+1; the maximum itself is valid.
  const SpaceSpec top{{}, DiscreteKind{1, std::numeric_limits<std::int64_t>::max()}, DType::Int64};
  EXPECT_EQ(check(top, ValueTree::discrete(0)),
            "invalid $: value 0 not in range [9223372036854775807, i64::MAX+1)");
  EXPECT_EQ(check(top, ValueTree::discrete(std::numeric_limits<std::int64_t>::max())), "valid");
  // A count of the maximum starting at the minimum covers [min, min + max) = [min, -1).
  const SpaceSpec wide{{},
                       DiscreteKind{std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()},
                       DType::Int64};
  EXPECT_EQ(check(wide, ValueTree::discrete(-2)), "valid");
  EXPECT_EQ(check(wide, ValueTree::discrete(-1)),
            "invalid $: value -1 not in range [-9223372036854775808, -1)");

  // Each entry i must lie in [0, nvec[i]), here [0, 3) and [0, 4).
  const SpaceSpec multi_discrete{{2}, MultiDiscreteKind{{3, 4}}, DType::Int64};
  EXPECT_EQ(check(multi_discrete, ValueTree::multi_discrete({2, 3})), "valid");
  EXPECT_EQ(check(multi_discrete, ValueTree::multi_discrete({2, 4})),
            "invalid $: value[1] = 4 not in range [0, 4)");
  EXPECT_EQ(check(multi_discrete, ValueTree::multi_discrete({-1, 0})),
            "invalid $: value[0] = -1 not in range [0, 3)");
  EXPECT_EQ(check(multi_discrete, ValueTree::multi_discrete({1})),
            "invalid $: MultiDiscrete size mismatch: expected 2, got 1");
  EXPECT_EQ(check(multi_discrete, ValueTree::multi_binary({true})),
            "invalid $: expected MultiDiscrete value");

  // A {2, 3} MultiBinary takes 2*3 = 6 flags.
  const SpaceSpec multi_binary{{2, 3}, MultiBinaryKind{}, DType::Int8};
  EXPECT_EQ(check(multi_binary, ValueTree::multi_binary(std::vector<bool>(6, true))), "valid");
  EXPECT_EQ(check(multi_binary, ValueTree::multi_binary(std::vector<bool>(5))),
            "invalid $: MultiBinary size mismatch: expected 6, got 5");
  // 2^40 * 2^40 overflows 64 bits, and the negative dimension below gets the same message.
  EXPECT_EQ(check(SpaceSpec{{1ll << 40, 1ll << 40}, MultiBinaryKind{}, DType::Int8},
                  ValueTree::multi_binary({})),
            "invalid $: MultiBinary shape has an invalid or too-large dimension");
  EXPECT_EQ(check(SpaceSpec{{-1}, MultiBinaryKind{}, DType::Int8}, ValueTree::multi_binary({})),
            "invalid $: MultiBinary shape has an invalid or too-large dimension");
  EXPECT_EQ(check(multi_binary, ValueTree::discrete(1)), "invalid $: expected MultiBinary value");
}

TEST(ValueCheck, TextLengthsAndCharset) {
  // The charset is "ab", with text lengths from 2 to 4.
  const SpaceSpec ab{{}, TextKind{"ab", 2, 4}, DType::Uint8};
  EXPECT_EQ(check(ab, ValueTree::text("abba")), "valid");
  EXPECT_EQ(check(ab, ValueTree::text("abc")), "out of bounds $: character 'c' not in charset");
  EXPECT_EQ(check(ab, ValueTree::text("a")), "out of bounds $: text length 1 below minimum 2");
  EXPECT_EQ(check(ab, ValueTree::text("ababa")),
            "out of bounds $: text length 5 exceeds maximum 4");
  EXPECT_EQ(check(ab, ValueTree::discrete(1)), "invalid $: expected Text value");
  // An empty charset admits any character; only the length limits apply.
  EXPECT_EQ(check(SpaceSpec{{}, TextKind{"", 2, 4}, DType::Uint8}, ValueTree::text("xyz")),
            "valid");
  // Two accented letters are four bytes but two characters.
  const SpaceSpec accents{{}, TextKind{"\xC3\xA9\xC3\xA8", 1, 2}, DType::Uint8};
  // Lengths and charset membership count characters, not bytes.
  EXPECT_EQ(check(accents, ValueTree::text("\xC3\xA9\xC3\xA8")), "valid");
  EXPECT_EQ(check(accents, ValueTree::text("\xC3\xA9\xC3\xAA")),
            "out of bounds $: character '\xC3\xAA' not in charset");
  // A long charset takes the sorted path.
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \xE2\x80\xA6";
  // The alphabet is 63 ASCII characters plus one multi-byte character.
  const SpaceSpec long_charset{{}, TextKind{alphabet, 1, 10}, DType::Uint8};
  EXPECT_EQ(check(long_charset, ValueTree::text("Hi 9\xE2\x80\xA6")), "valid");
  EXPECT_EQ(check(long_charset, ValueTree::text("Hi!")),
            "out of bounds $: character '!' not in charset");
}

// A one-element Float64 box on [0, 1], reused as a child space below.
SpaceSpec unit_box() { return box({1}, UniformBounds{0.0, 1.0}, DType::Float64); }
ValueTree unit_value(double x) {
  return ValueTree::box(tensor_of<double>({x}, {1}, DType::Float64));
}

TEST(ValueCheck, DictAndTupleOrderOfProblems) {
  // A Dict space with child spaces for keys "a" and "b".
  const SpaceSpec dict{{}, DictKind{{"a", "b"}, {unit_box(), unit_box()}}, DType::Unspecified};
  auto entries = [](std::initializer_list<std::pair<const char*, ValueTree>> list) {
    std::map<std::string, ValueTree, std::less<>> out;
    for (const auto& [key, value] : list) out.emplace(key, value);
    return ValueTree::dict(std::move(out));
  };
  EXPECT_EQ(check(dict, entries({{"a", unit_value(0.5)}, {"b", unit_value(0.5)}})), "valid");
  // Key problems are reported at the dict's own path, not at a child path.
  EXPECT_EQ(check(dict, entries({{"a", unit_value(0.5)}, {"c", unit_value(0.5)}})),
            "invalid $: missing key 'b'");
  EXPECT_EQ(
      check(dict,
            entries({{"a", unit_value(0.5)}, {"b", unit_value(0.5)}, {"c", unit_value(0.5)}})),
      "invalid $: unexpected key 'c'");
  // "a" is out of bounds, but "b" has the wrong form; the Invalid result at $.b wins over the
  // earlier out-of-bounds child.
  EXPECT_EQ(check(dict, entries({{"a", unit_value(2.0)}, {"b", ValueTree::discrete(0)}})),
            "invalid $.b: expected Box value");
  // When both children are only out of bounds, the first key's problem is reported.
  EXPECT_EQ(check(dict, entries({{"a", unit_value(2.0)}, {"b", unit_value(-1.0)}})),
            "out of bounds $.a: Box value at element 0 out of bounds: above high bound");
  // An out-of-bounds child does not hide a later unexpected key.
  EXPECT_EQ(
      check(dict,
            entries({{"a", unit_value(2.0)}, {"b", unit_value(0.5)}, {"z", unit_value(0.5)}})),
      "invalid $: unexpected key 'z'");
  const SpaceSpec empty_dict{{}, DictKind{}, DType::Unspecified};
  EXPECT_EQ(check(empty_dict, entries({})), "valid");
  // std::map keeps keys sorted, so "p" is the first unexpected key found.
  EXPECT_EQ(check(empty_dict, entries({{"q", unit_value(0.5)}, {"p", unit_value(0.5)}})),
            "invalid $: unexpected key 'p'");
  EXPECT_EQ(check(dict, ValueTree::tuple({})), "invalid $: expected Dict value");

  // Tuple children are addressed as $[i], and a child Dict extends that path with .key.
  const SpaceSpec tuple{{}, TupleKind{{unit_box(), dict}}, DType::Unspecified};
  const ValueTree good_dict = entries({{"a", unit_value(0.5)}, {"b", unit_value(0.5)}});
  EXPECT_EQ(check(tuple, ValueTree::tuple({unit_value(0.5), good_dict})), "valid");
  // The length mismatch is reported at the tuple's path.
  EXPECT_EQ(check(tuple, ValueTree::tuple({unit_value(0.5), good_dict, good_dict})),
            "invalid $: tuple length mismatch: expected 2, got 3");
  EXPECT_EQ(check(tuple, ValueTree::tuple({unit_value(3.0), good_dict})),
            "out of bounds $[0]: Box value at element 0 out of bounds: above high bound");
  // The NaN at $[1].b is Invalid and outranks the out-of-bounds child at $[0].
  EXPECT_EQ(check(tuple, ValueTree::tuple({unit_value(3.0), entries({{"a", unit_value(0.5)},
                                                                     {"b", unit_value(nan)}})})),
            "invalid $[1].b: Box value at element 0 is NaN");
  EXPECT_EQ(check(tuple, ValueTree::discrete(0)), "invalid $: expected Tuple value");

  // A default SpaceSpec has no kind; check_value_at reports at the given root path instead of "$".
  EXPECT_EQ(outcome(check_value_at(SpaceSpec{}, ValueTree::discrete(0), "$.obs")),
            "invalid $.obs: space type not specified");
}

TEST(ValueCheck, PolicyVerdictsAndFindValueError) {
  const SpaceSpec text{{}, TextKind{"", 1, 2}, DType::Uint8};
  const ValueTree too_long = ValueTree::text("abc");
  const ValueTree wrong_form = ValueTree::discrete(1);
  const ValueTree fine = ValueTree::text("ab");
  using Kind = PolicyVerdict::Kind;
  // Only the out-of-bounds verdict depends on the policy.
  const struct {
    ValidationPolicy policy;
    Kind out_of_bounds;
  } cases[] = {{ValidationPolicy::Warn, Kind::Warn},
               {ValidationPolicy::Strict, Kind::Reject},
               {ValidationPolicy::Off, Kind::Accept}};
  // For each policy: out-of-bounds text maps to the listed verdict, the wrong form is rejected
  // even under Off, and valid text is accepted.
  for (const auto& c : cases) {
    const PolicyVerdict bounds = check_value_with_policy(c.policy, text, too_long);
    EXPECT_EQ(bounds.kind, c.out_of_bounds);
    // An error is attached exactly when the verdict is not Accept.
    EXPECT_EQ(bounds.error.has_value(), c.out_of_bounds != Kind::Accept);
    const PolicyVerdict invalid = check_value_with_policy(c.policy, text, wrong_form);
    EXPECT_EQ(invalid.kind, Kind::Reject);
    EXPECT_EQ(invalid.error->to_string(), "$: expected Text value");
    EXPECT_EQ(check_value_with_policy(c.policy, text, fine).kind, Kind::Accept);
  }
  // find_value_error returns the message without the path prefix, for both out-of-bounds and
  // invalid values.
  EXPECT_FALSE(find_value_error(text, fine));
  EXPECT_EQ(find_value_error(text, too_long)->message, "text length 3 exceeds maximum 2");
  EXPECT_EQ(find_value_error(text, wrong_form)->message, "expected Text value");
}

TEST(ValidationPolicy, ParsedFromTheVariableText) {
  const struct {
    std::optional<std::string_view> text;
    ValidationPolicy policy;
  } cases[] = {
      {std::nullopt, ValidationPolicy::Warn},
      {"", ValidationPolicy::Warn},
      {"strict", ValidationPolicy::Strict},
      {"  STRICT\n", ValidationPolicy::Strict},
      {"\xC2\xA0Off\xE3\x80\x80", ValidationPolicy::Off},  // Unicode white space is trimmed
      {"off", ValidationPolicy::Off},
      {"warn", ValidationPolicy::Warn},
      {"stricter", ValidationPolicy::Warn},
      {"o ff", ValidationPolicy::Warn},
      {"off\xFF", ValidationPolicy::Warn},  // not valid UTF-8
      {"\xC5\xBF"
       "trict",
       ValidationPolicy::Warn},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    // Unset, empty and unrecognised text all give Warn; recognised names are trimmed of Unicode
    // white space and matched with only ASCII letters folded in case.
    EXPECT_EQ(parse_validation_policy(c.text), c.policy) << (c.text ? *c.text : "(unset)");
  }
  EXPECT_EQ(validation_policy_name(ValidationPolicy::Strict), "strict");
}

// The one test that touches the process environment; it restores what it found.
TEST(ValidationPolicy, ReadsTheEnvironmentVariable) {
  // Saves the current value so it can be restored after the test.
  const char* saved = std::getenv("TOVREL_VALIDATION_POLICY");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TOVREL_VALIDATION_POLICY", " Strict ", 1);
  EXPECT_EQ(validation_policy_from_env(), ValidationPolicy::Strict);
  ::unsetenv("TOVREL_VALIDATION_POLICY");
  // An unset variable gives Warn.
  EXPECT_EQ(validation_policy_from_env(), ValidationPolicy::Warn);
  // If the variable was unset before the test, it stays unset, since it was removed just above.
  if (previous) ::setenv("TOVREL_VALIDATION_POLICY", previous->c_str(), 1);
}

}  // namespace
}  // namespace tovrel
