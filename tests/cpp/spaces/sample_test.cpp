/*
 * Tests the seeded random generator and the space sampler built on it. A Python oracle script gets
 * the same seeds and operations through a temporary file, and its output is compared line by line
 * with SampleRng's words, bounded draws and float conversions. The same oracle supplies
 * per-element Box draws, which sampled tensors must reproduce bit for bit wherever those values
 * lie in the space. The other tests run sample_space and sample_box_element beside a second
 * generator with the same seed to trace the exact draws each kind of space uses. They also check
 * that samples pass check_value and that oversized or malformed specs are refused with "$:
 * "-prefixed errors.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "spaces/float16.hpp"
#include "spaces/sample/sample_rng.hpp"
#include "spaces/sample/sample_space.hpp"
#include "spaces/value_check.hpp"

namespace tovrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- The generator against an independent Python implementation ---------------------------

std::string run_oracle(const std::string& script) {
  // ctest names the source tree; __FILE__ is relative to the build folder under a ccache
  // base directory, so it only serves a binary started by hand from the source tree.
  const char* source_dir = std::getenv("TOVREL_SOURCE_DIR");
  const auto oracle = (source_dir != nullptr
                           ? std::filesystem::path(source_dir) / "tests/cpp/spaces"
                           : std::filesystem::path(__FILE__).parent_path()) /
                      "sample_oracle.py";
  // mkstemp replaces the six X's in place and creates the file, so input_path then names it.
  char input_path[] = "/tmp/tovrel_sample_oracle_XXXXXX";
  const int fd = mkstemp(input_path);
  if (fd < 0) return {};
  {
    // The script is written through a separate ofstream that closes at the end of this block, so
    // it is flushed before python3 reads it; the mkstemp descriptor is only closed.
    std::ofstream input(input_path);
    input << script;
  }
  close(fd);
  // The oracle reads the script on stdin, and all of its stdout is collected; if it fails to
  // start, output stays empty, which callers treat as the oracle not having run.
  const std::string command = "python3 '" + oracle.string() + "' < " + input_path;
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  // pclose has already waited for python3, so the input file can be removed.
  std::remove(input_path);
  return output;
}

std::string bits_hex(double value) {
  // Sixteen hex digits plus the terminating NUL; printing the raw bits lets float results be
  // compared exactly, including the sign of zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return text;
}

// Runs the same operations on our generator and on the oracle and compares the transcripts.
TEST(SampleRngTest, MatchesIndependentReferenceAcrossRefills) {
  const std::uint64_t seeds[] = {0, 1, 42, 0xDEADBEEFCAFEF00Dull,
                                 std::numeric_limits<std::uint64_t>::max()};
  std::ostringstream script;
  std::ostringstream ours;
  for (std::uint64_t seed : seeds) {
    script << "seed " << seed << "\n";
    SampleRng rng = SampleRng::from_seed(seed);
    // 63 words so that the next u64 straddles the first refill, then past the third.
    for (int i = 0; i < 63; ++i) {
      script << "u32\n";
      ours << rng.next_u32() << "\n";
    }
    for (int i = 0; i < 40; ++i) {
      script << "u64\n";
      ours << rng.next_u64() << "\n";
    }
    // Ranges include 1, where the only result is 0, the full 64-bit and 32-bit maxima, and values
    // just above a power of two.
    const std::uint64_t ranges64[] = {
        1, 3, 1000, (1ull << 63) + 1, 0xFFFFFFFFFFFFFFFFull, 0xC000000000000001ull};
    const std::uint32_t ranges32[] = {1, 67, (1u << 31) + 1, 0xFFFFFFFFu, 0xF0000001u};
    for (int round = 0; round < 12; ++round) {
      for (std::uint64_t r : ranges64) {
        script << "below64 " << r << "\n";
        ours << rng.below64(r) << "\n";
      }
      for (std::uint32_t r : ranges32) {
        script << "below32 " << r << "\n";
        ours << rng.below32(r) << "\n";
      }
      script << "unit53\nunit52\nfair_bit\n";
      ours << bits_hex(rng.unit53()) << "\n"
           << bits_hex(rng.unit52()) << "\n"
           << rng.fair_bit() << "\n";
      // Spans cover three values, the whole int64 range (whose width does not fit in int64), the
      // lower half, and the single value {5, 5}.
      const std::pair<std::int64_t, std::int64_t> spans[] = {
          {-1, 1},
          {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
          {std::numeric_limits<std::int64_t>::min(), 0},
          {5, 5}};
      for (auto [lo, hi] : spans) {
        script << "inclusive64 " << lo << " " << hi << "\n";
        ours << rng.inclusive64(lo, hi) << "\n";
      }
    }
    EXPECT_GE(rng.block_counter(), 12u) << "the transcript should cross several refills";
  }
  // The whole transcript goes to one oracle run, whose output must equal ours byte for byte, one
  // value per line in the same order.
  const std::string expected = run_oracle(script.str());
  ASSERT_FALSE(expected.empty()) << "python3 oracle did not run";
  EXPECT_EQ(ours.str(), expected);
}

TEST(SampleRngTest, SeedsGiveDistinctKeysAndRepeatableWords) {
  // Different seeds must give different keys, and equal seeds must give the same 300 words.
  EXPECT_NE(SampleRng::from_seed(0).key(), SampleRng::from_seed(1).key());
  SampleRng a = SampleRng::from_seed(7);
  SampleRng b = SampleRng::from_seed(7);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
}

// ---- Space sampling -----------------------------------------------------------------------

SpaceSpec box(std::vector<std::int64_t> shape, BoxBoundsArg bounds, DType dtype) {
  // Builds a validated Box spec; if the factory rejects it, the current test fails through EXPECT.
  auto spec = SpaceSpec::box_space(std::move(shape), std::move(bounds), dtype);
  EXPECT_TRUE(spec.has_value()) << spec.error().to_string();
  return *spec;
}

// Sets the fields directly with no validation, so tests can build specs the factories would
// refuse, such as Discrete with n = 0.
SpaceSpec raw(std::vector<std::int64_t> shape, SpaceKind kind, DType dtype) {
  SpaceSpec spec;
  spec.shape = std::move(shape);
  spec.kind = std::move(kind);
  spec.dtype = dtype;
  return spec;
}

// Reads a Box value's contiguous bytes back as elements of T; T must match the tensor's dtype for
// the values to mean anything.
template <typename T>
std::vector<T> elements(const ValueTree& value) {
  const auto* box_value = value.get_if<BoxValue>();
  EXPECT_NE(box_value, nullptr);
  const ContiguousBytes bytes = box_value->tensor.contiguous_bytes();
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.bytes().data(), out.size() * sizeof(T));
  return out;
}

// Seed 3 by default; returns "ok" on success so that one EXPECT can compare either outcome as
// text.
std::string sample_error(const SpaceSpec& spec, std::uint64_t seed = 3) {
  SampleRng rng = SampleRng::from_seed(seed);
  auto value = sample_space(spec, rng);
  return value.has_value() ? "ok" : value.error().to_string();
}

// Two generators with the same seed must give equal values for each nested part of a tuple that
// holds a dict. Their next words must also match afterwards, which shows both samplings used the
// same number of draws.
TEST(SampleSpace, SameSeedSameValue) {
  auto inner = SpaceSpec::dict({{"pos", box({3}, UniformBounds{-1.0, 1.0}, DType::Float32)},
                                {"id", *SpaceSpec::discrete(5, 0, DType::Int64)},
                                {"name", *SpaceSpec::text("", 1, 8)}});
  ASSERT_TRUE(inner.has_value());
  const SpaceSpec spec =
      *SpaceSpec::tuple({*inner, *SpaceSpec::multi_binary(MultiBinaryArgs::with_len(5))});
  SampleRng a = SampleRng::from_seed(99);
  SampleRng b = SampleRng::from_seed(99);
  auto first = sample_space(spec, a);
  auto second = sample_space(spec, b);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(check_value(spec, *first).is_valid());
  EXPECT_EQ(a.next_u64(), b.next_u64());
  const auto& t1 = first->get_if<TupleValue>()->items;
  const auto& t2 = second->get_if<TupleValue>()->items;
  EXPECT_EQ(t1[1].get_if<MultiBinaryValue>()->values, t2[1].get_if<MultiBinaryValue>()->values);
  const auto& d1 = t1[0].get_if<DictValue>()->entries;
  const auto& d2 = t2[0].get_if<DictValue>()->entries;
  EXPECT_EQ(d1.at("name").get_if<TextValue>()->text, d2.at("name").get_if<TextValue>()->text);
  EXPECT_EQ(elements<float>(d1.at("pos")), elements<float>(d2.at("pos")));
}

TEST(SampleSpace, DiscreteAndMultiDiscrete) {
  const SpaceSpec discrete = *SpaceSpec::discrete(3, -1, DType::Int64);
  SampleRng rng = SampleRng::from_seed(5);
  // 200 draws from n = 3 starting at -1 must hit exactly -1, 0 and 1, that is start through start
  // + n - 1.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i)
    seen.insert(sample_space(discrete, rng)->get_if<DiscreteValue>()->value);
  EXPECT_EQ(seen, (std::set<std::int64_t>{-1, 0, 1}));

  // The value is start + below64(n): check the wiring against a second generator.
  SampleRng mirror = SampleRng::from_seed(5);
  SampleRng again = SampleRng::from_seed(5);
  EXPECT_EQ(sample_space(discrete, again)->get_if<DiscreteValue>()->value,
            -1 + static_cast<std::int64_t>(mirror.below64(3)));

  // raw specs skip the factory checks, so the sampler's own refusals show.
  EXPECT_EQ(sample_error(raw({}, DiscreteKind{0, 0}, DType::Int64)),
            "$: cannot sample Discrete space with n=0");
  EXPECT_EQ(sample_error(raw({2}, MultiDiscreteKind{{3, 0}}, DType::Int64)),
            "$: cannot sample MultiDiscrete space with a non-positive dimension");
  // MultiDiscrete with shape {2} and dimensions 3 and 1000; each of 50 samples must pass
  // check_value.
  const SpaceSpec multi = *SpaceSpec::multi_discrete({{2}, {3, 1000}, std::nullopt, DType::Int64});
  for (int i = 0; i < 50; ++i) {
    auto v = sample_space(multi, rng);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(check_value(multi, *v).is_valid());
  }
}

TEST(SampleSpace, BoxFloatForms) {
  // With bounds 0 and 1, each element is the mirror's next unit52 times 1, rounded to float, taken
  // in index order.
  const SpaceSpec unit = box({2, 3}, UniformBounds{0.0, 1.0}, DType::Float32);
  SampleRng rng = SampleRng::from_seed(11);
  SampleRng mirror = SampleRng::from_seed(11);
  auto value = sample_space(unit, rng);
  ASSERT_TRUE(value.has_value());
  const Tensor& tensor = value->get_if<BoxValue>()->tensor;
  EXPECT_EQ(tensor.dtype(), DType::Float32);
  EXPECT_EQ(std::vector<std::int64_t>(tensor.shape().begin(), tensor.shape().end()),
            (std::vector<std::int64_t>{2, 3}));
  // Sampled tensors are backed by aligned storage.
  EXPECT_EQ(tensor.storage().variant(), Storage::Variant::Aligned);
  for (float x : elements<float>(*value)) {
    // Each element is low + unit52 x (high - low), rounded to binary32.
    EXPECT_EQ(x, static_cast<float>(0.0 + mirror.unit52() * 1.0));
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 1.0f);
  }

  SampleRng more = SampleRng::from_seed(12);
  // Equal bounds give exactly the bound.
  for (double x :
       elements<double>(*sample_space(box({50}, UniformBounds{2.0, 2.0}, DType::Float64), more))) {
    EXPECT_EQ(x, 2.0);
  }
  // A half-bounded space still keeps samples on the right side of its finite bound.
  for (double x : elements<double>(
           *sample_space(box({500}, UniformBounds{5.0, kInf}, DType::Float64), more))) {
    EXPECT_GE(x, 5.0);
  }
  for (double x : elements<double>(
           *sample_space(box({500}, UniformBounds{-kInf, -3.0}, DType::Float64), more))) {
    EXPECT_LE(x, -3.0);
  }
  // A fully unbounded float box must give, over 20000 samples, a mean within 0.05 of 0 and a mean
  // square within 0.05 of 1.
  const auto normal =
      elements<double>(*sample_space(box({20000}, UnboundedBounds{}, DType::Float64), more));
  double sum = 0.0;
  double squares = 0.0;
  for (double x : normal) {
    sum += x;
    squares += x * x;
  }
  EXPECT_NEAR(sum / normal.size(), 0.0, 0.05);
  EXPECT_NEAR(squares / normal.size(), 1.0, 0.05);

  // Bounds whose difference overflows binary64 still give finite samples inside them.
  for (double x : elements<double>(
           *sample_space(box({100}, UniformBounds{-1.7e308, 1.7e308}, DType::Float64), more))) {
    // The span 1.7e308 - (-1.7e308) = 3.4e308 is above the largest double, about 1.8e308, so
    // computing high - low directly would give infinity.
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_GE(x, -1.7e308);
    EXPECT_LE(x, 1.7e308);
  }
  // Unspecified dtype samples as float32.
  auto loose = sample_space(raw({2}, BoxKind{UniformBounds{0.0, 1.0}}, DType::Unspecified), more);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(loose->get_if<BoxValue>()->tensor.dtype(), DType::Float32);
}

TEST(SampleSpace, BoxElementRules) {
  SampleRng rng = SampleRng::from_seed(21);
  // No integer lies between 0.5 and 0.7, so the Uint8 draw is refused; the Float32 draw is refused
  // because low 3 exceeds high 1.
  auto refused = sample_box_element(rng, DType::Uint8, 0.5, 0.7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "$: cannot sample integer Box element with low 0.5 greater than high 0.7");
  // message holds the bare text, while to_string adds the "$: " prefix.
  EXPECT_EQ(sample_box_element(rng, DType::Float32, 3.0, 1.0).error().message,
            "cannot sample Box element with low 3 greater than high 1");

  // Unbounded Uint8 draws cover every value from 0 to 255 within 20000 tries.
  std::set<std::int64_t> bytes_seen;
  for (int i = 0; i < 20000; ++i)
    bytes_seen.insert(sample_box_element(rng, DType::Uint8, -kInf, kInf)->as_int());
  EXPECT_EQ(bytes_seen.size(), 256u);
  EXPECT_EQ(*bytes_seen.begin(), 0);
  EXPECT_EQ(*bytes_seen.rbegin(), 255);
  // Unbounded Int64 draws stay within ±2^53, the range in which every integer is exactly a double.
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t v = sample_box_element(rng, DType::Int64, -kInf, kInf)->as_int();
    EXPECT_LE(std::abs(v), std::int64_t{1} << 53);
  }
  // Bool: x rounded half away from zero; NaN bounds mean unbounded.
  EXPECT_EQ(*sample_box_element(rng, DType::Bool, 0.5, 0.5), Scalar::Bool(true));
  EXPECT_EQ(*sample_box_element(rng, DType::Bool, 0.49, 0.49), Scalar::Bool(false));
  EXPECT_TRUE(sample_box_element(rng, DType::Float64, std::nan(""), 1.0).has_value());
}

// Integer Boxes never produce a value outside their own space, even when the binary64 bounds
// reach past the element type or round outward.
TEST(SampleSpace, IntegerBoxSamplesStayInTheirSpace) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // These bounds either reach past the element type (Uint8 with -5..300, Int16 with ±1e30), or lie
  // where doubles cannot hold every integer (2^53 + 1..2^53 + 3 and the top half of Uint64), or
  // are per-element Int8 bounds.
  const SpaceSpec specs[] = {
      box({64}, UniformBounds{-5.0, 300.0}, DType::Uint8),
      box({64}, UintUniformBounds{1ull << 63, top}, DType::Uint64),
      box({64}, UintUniformBounds{0, top}, DType::Uint64),
      box({64}, IntUniformBounds{(1ll << 53) + 1, (1ll << 53) + 3}, DType::Int64),
      box({64}, IntUniformBounds{std::numeric_limits<std::int64_t>::min(), -5}, DType::Int64),
      box({4}, IntElementwiseBounds{{-3, 0, 7, 100}, {-1, 0, 9, 127}}, DType::Int8),
      box({64}, UniformBounds{-1e30, 1e30}, DType::Int16),
  };
  for (const SpaceSpec& spec : specs) {
    SampleRng rng = SampleRng::from_seed(8);
    for (int i = 0; i < 20; ++i) {
      auto value = sample_space(spec, rng);
      ASSERT_TRUE(value.has_value()) << spec.to_string() << ": " << value.error().to_string();
      auto check = check_value(spec, *value);
      ASSERT_TRUE(check.is_valid()) << spec.to_string() << ": " << check.error->to_string();
    }
  }
  // Where the bounds already fit the type, the draw is the plain inclusive one.
  SampleRng rng = SampleRng::from_seed(4);
  SampleRng mirror = SampleRng::from_seed(4);
  auto value = sample_space(box({1}, IntUniformBounds{-7, 7}, DType::Int32), rng);
  EXPECT_EQ(elements<std::int32_t>(*value)[0], mirror.inclusive64(-7, 7));
}

// The specified element draws, from the independent reference: wherever the specified value
// lies in the space, the sample is that value bit for bit; elsewhere it is still in the space.
TEST(SampleSpace, BoxSamplesAreTheSpecifiedDrawsWhereverTheyLieInTheSpace) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // 2^-23 is the gap between 1 and the next float32, so bounds 1 + 0.3 and 1 + 1.5 of that gap
  // contain only one float32 value, 1 + 2^-23.
  const double f32_ulp = std::ldexp(1.0, -23);
  struct Case {
    SpaceSpec spec;
    bool some_outside;  // whether the specified draws of this case leave the space
  };
  // some_outside is true for bounds past the type's range, for bounds between representable
  // floats, and for integer bounds where doubles are sparse.
  const Case cases[] = {
      {box({64}, UniformBounds{-5.0, 300.0}, DType::Uint8), true},
      {box({64}, UniformBounds{-1e30, 1e30}, DType::Int16), true},
      {box({64}, UniformBounds{3.0, 200.0}, DType::Uint8), false},
      {box({64}, UnboundedBounds{}, DType::Uint8), false},
      {box({4}, IntElementwiseBounds{{-3, 0, 7, 100}, {-1, 0, 9, 127}}, DType::Int8), false},
      {box({64}, IntUniformBounds{-7, 7}, DType::Int32), false},
      {box({64}, UintUniformBounds{0, top}, DType::Uint64), false},
      {box({64}, UintUniformBounds{1ull << 63, top}, DType::Uint64), true},
      {box({64}, IntUniformBounds{(1ll << 53) + 1, (1ll << 53) + 3}, DType::Int64), true},
      {box({64}, IntUniformBounds{std::numeric_limits<std::int64_t>::min(), -5}, DType::Int64), false},
      {box({64}, UnboundedBounds{}, DType::Int64), false},
      {box({64}, UniformBounds{-2.0, 2.0}, DType::Float16), false},
      {box({64}, UniformBounds{-2.0, 2.0}, DType::Float32), false},
      {box({64}, UniformBounds{1.0 + 0.3 * f32_ulp, 1.0 + 1.5 * f32_ulp}, DType::Float32), true},
      {box({64}, UniformBounds{0.0, 1e300}, DType::Float32), true},
      {box({64}, UniformBounds{5.0, kInf}, DType::Float64), false},
      {box({64}, UniformBounds{-kInf, -3.0}, DType::Float32), false},
      {box({64}, UnboundedBounds{}, DType::Float64), false},
      {box({64}, UniformBounds{0.0, 1.0}, DType::Bool), false},
      {box({2, 3}, UniformBounds{-1.0, 1.0}, DType::Float32), false},
  };
  // Three samples per case; each is checked, and each element of each sample becomes one oracle
  // request carrying that element's binary64 bounds as exact bit patterns.
  constexpr int draws = 3;
  std::ostringstream script;
  std::vector<std::vector<ValueTree>> samples;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const SpaceSpec& spec = cases[c].spec;
    // count is the element total, the product of the shape, for example 2 x 3 = 6 in the last
    // case.
    std::uint64_t count = 1;
    for (const std::int64_t dim : spec.shape) count *= static_cast<std::uint64_t>(dim);
    // box_sampling_bounds expands the spec's bounds into one binary64 low/high pair per element,
    // which is the form the oracle takes.
    const BoxSamplingBounds bounds =
        box_sampling_bounds(std::get<BoxKind>(*spec.kind).bounds, count, spec.dtype);
    // Each case reseeds both sides with 100 + c, so the oracle's stream lines up only if
    // sample_space draws the elements in index order, using the same words per element as the
    // oracle's box_element.
    script << "seed " << 100 + c << "\n";
    SampleRng rng = SampleRng::from_seed(100 + c);
    samples.emplace_back();
    for (int draw = 0; draw < draws; ++draw) {
      auto value = sample_space(spec, rng);
      ASSERT_TRUE(value.has_value()) << spec.to_string() << ": " << value.error().to_string();
      auto check = check_value(spec, *value);
      ASSERT_TRUE(check.is_valid()) << spec.to_string() << ": " << check.error->to_string();
      samples.back().push_back(std::move(*value));
      for (std::uint64_t i = 0; i < count; ++i) {
        script << "box_element " << spec.dtype.name() << " " << bits_hex(bounds.low[i]) << " "
               << bits_hex(bounds.high[i]) << "\n";
      }
    }
  }
  // All the cases' requests go to one oracle run, and its answers are read back in the order they
  // were asked.
  std::istringstream expected(run_oracle(script.str()));
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const SpaceSpec& spec = cases[c].spec;
    SCOPED_TRACE(spec.to_string());
    const std::size_t item = spec.dtype.item_size();
    int outside = 0;
    for (const ValueTree& sample : samples[c]) {
      const ContiguousBytes got = sample.get_if<BoxValue>()->tensor.contiguous_bytes();
      const std::size_t count = got.size() / item;
      for (std::size_t i = 0; i < count; ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line)) << "the reference gave too few values";
        // The oracle answers integers in decimal, bools as "1" for true, and floats as the
        // 16-hex-digit bit pattern that bits_hex writes.
        Scalar specified = Scalar::Bool(false);
        if (spec.dtype.is_integer()) {
          specified = Scalar::Int(std::stoll(line));
        } else if (spec.dtype == DType::Bool) {
          specified = Scalar::Bool(line == "1");
        } else {
          specified = Scalar::Float(std::bit_cast<double>(std::stoull(line, nullptr, 16)));
        }
        // The specified value is in the space when the sample with it in place of element i
        // still passes the containment check.
        const Scalar one[] = {specified};
        // A value that cannot be encoded in the dtype, or an integer outside the dtype's range, is
        // outside the space at once.
        auto encoded = encode_scalars(one, spec.dtype);
        bool inside = encoded.has_value() &&
                      (!spec.dtype.is_integer() || check_signed_integer_range(specified.as_int(), spec.dtype));
        if (inside) {
          // Otherwise a copy of the sampled tensor with element i replaced by the specified value
          // is checked, so each element is judged against its own bounds.
          AlignedBytes bytes = AlignedBytes::allocate(got.size());
          std::memcpy(bytes.mutable_bytes().data(), got.bytes().data(), got.size());
          std::memcpy(bytes.mutable_bytes().data() + i * item, encoded->data(), item);
          auto tensor = Tensor::from_parts(Storage::aligned(std::move(bytes)), spec.dtype, spec.shape,
                                           std::nullopt, 0);
          inside = check_value(spec, ValueTree::box(std::move(*tensor))).is_valid();
        }
        if (!inside) {
          ++outside;
          continue;
        }
        // Where the specified value is in the space, the sample must hold its exact bytes.
        EXPECT_EQ(std::memcmp(got.bytes().data() + i * item, encoded->data(), item), 0)
            << "element " << i << " should be the specified " << line;
      }
    }
    // outside counts elements over all three samples, and whether it is nonzero must agree with
    // the case's flag.
    EXPECT_EQ(outside > 0, cases[c].some_outside) << outside << " specified values outside the space";
  }
  std::string rest;
  // Leftover oracle lines would mean fewer elements were sampled than were requested.
  EXPECT_FALSE(std::getline(expected, rest)) << "the reference gave more values than were sampled";
}

// Bounds that float32 or float16 cannot represent: rounding a draw to the element type must
// not step outside them.
TEST(SampleSpace, FloatBoxSamplesStayInsideUnrepresentableBounds) {
  // 2^-23 and 2^-10 are the spacing of float32 and float16 just above 1, so each pair of bounds
  // excludes ±1 and holds only one step past it. 2^-24 is the smallest positive float16, so zero
  // is the only float16 in the fifth range. 1e300 exceeds float32's largest value.
  const double float32_ulp = std::ldexp(1.0, -23);
  const double float16_ulp = std::ldexp(1.0, -10);
  const SpaceSpec specs[] = {
      box({256}, UniformBounds{1.0 + 0.3 * float32_ulp, 1.0 + 1.5 * float32_ulp}, DType::Float32),
      box({256}, UniformBounds{-1.0 - 1.5 * float32_ulp, -1.0 - 0.3 * float32_ulp}, DType::Float32),
      box({256}, UniformBounds{1.0 + 0.3 * float16_ulp, 1.0 + 1.5 * float16_ulp}, DType::Float16),
      box({256}, UniformBounds{-1.0 - 1.5 * float16_ulp, -1.0 - 0.3 * float16_ulp}, DType::Float16),
      box({256}, UniformBounds{-0.3 * std::ldexp(1.0, -24), 0.7 * std::ldexp(1.0, -24)},
          DType::Float16),
      box({256}, UniformBounds{0.0, 1e300}, DType::Float32),
  };
  for (const SpaceSpec& spec : specs) {
    SampleRng rng = SampleRng::from_seed(17);
    auto value = sample_space(spec, rng);
    ASSERT_TRUE(value.has_value());
    auto check = check_value(spec, *value);
    EXPECT_TRUE(check.is_valid()) << spec.to_string() << ": " << check.error->to_string();
  }
  // Representable bounds leave the draw as the plain rounding of low + unit52 x (high - low).
  SampleRng rng = SampleRng::from_seed(18);
  SampleRng mirror = SampleRng::from_seed(18);
  auto half = sample_space(box({8}, UniformBounds{-2.0, 2.0}, DType::Float16), rng);
  const ContiguousBytes bytes = half->get_if<BoxValue>()->tensor.contiguous_bytes();
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint16_t bits;
    // Elements are compared as raw float16 bits, two bytes each, in index order.
    std::memcpy(&bits, bytes.bytes().data() + 2 * i, 2);
    EXPECT_EQ(bits, float16_bits_from_double(-2.0 + mirror.unit52() * 4.0));
  }
}

TEST(SampleSpace, SamplingBounds) {
  // An elementwise low whose length does not match the element count is ignored and taken as -inf
  // for every element, while the matching high is kept.
  const auto wrong_low =
      box_sampling_bounds(BoxBounds{ElementwiseBounds{{0.0}, {1.0, 2.0}}}, 2, DType::Float32);
  EXPECT_EQ(wrong_low.low, (std::vector<double>{-kInf, -kInf}));
  EXPECT_EQ(wrong_low.high, (std::vector<double>{1.0, 2.0}));
  const std::vector<std::uint8_t> ff(8, 0xFF);
  // Typed bounds are raw bytes of the element type. An empty low means unbounded, and eight 0xFF
  // bytes as Uint64 are 2^64 - 1, which rounds up as a double to 18446744073709551616 = 2^64.
  const auto typed = box_sampling_bounds(BoxBounds{TypedUniformBounds{{}, ff}}, 3, DType::Uint64);
  EXPECT_EQ(typed.low, (std::vector<double>(3, -kInf)));
  EXPECT_EQ(typed.high, (std::vector<double>(3, 18446744073709551616.0)));
  // Read as Int64, the same eight 0xFF bytes are -1; a high of three bytes cannot hold an Int64
  // and becomes +inf.
  const auto signed_typed =
      box_sampling_bounds(BoxBounds{TypedElementwiseBounds{ff, {1, 2, 3}}}, 1, DType::Int64);
  EXPECT_EQ(signed_typed.low, (std::vector<double>{-1.0}));
  EXPECT_EQ(signed_typed.high, (std::vector<double>{kInf}));
  // With no bounds at all, every high is +inf.
  EXPECT_EQ(box_sampling_bounds(std::nullopt, 2, DType::Float32).high,
            (std::vector<double>(2, kInf)));
}

TEST(SampleSpace, MultiBinaryAndTextDrawCounts) {
  SampleRng rng = SampleRng::from_seed(31);
  SampleRng mirror = SampleRng::from_seed(31);
  // Each MultiBinary entry is one fair_bit drawn in order.
  auto bits = sample_space(*SpaceSpec::multi_binary(MultiBinaryArgs::with_len(4)), rng);
  ASSERT_TRUE(bits.has_value());
  std::vector<bool> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(mirror.fair_bit());
  EXPECT_EQ(bits->get_if<MultiBinaryValue>()->values, expected);
  EXPECT_EQ(rng.next_u32(), mirror.next_u32())
      << "MultiBinary of four must consume exactly four words";

  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,!?";
  // An empty character set selects the default alphabet of 26 + 26 + 10 + 5 = 67 characters. With
  // minimum and maximum length both 3, the mirror draws no length, only one below32(67) per
  // character.
  auto text = sample_space(*SpaceSpec::text("", 3, 3), rng);
  std::string expected_text;
  for (int i = 0; i < 3; ++i) expected_text += alphabet[mirror.below32(67)];
  EXPECT_EQ(text->get_if<TextValue>()->text, expected_text);

  // Multi-byte characters are drawn whole.
  const SpaceSpec accented = *SpaceSpec::text("éü€", 1, 6);
  // The set holds characters of two, two and three UTF-8 bytes; each of 30 samples must pass
  // check_value.
  for (int i = 0; i < 30; ++i) {
    auto value = sample_space(accented, rng);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(check_value(accented, *value).is_valid());
  }
}

TEST(SampleSpace, DictDrawOrderAndTupleErrors) {
  // Keys in wire order b, a: b is drawn first, the map is ordered a, b.
  SpaceSpec dict = raw({}, DictKind{{"b", "a"}, {}}, DType::Unspecified);
  // The two spaces pair with the keys in order: the first with "b", the second with "a".
  std::get<DictKind>(*dict.kind).spaces = {*SpaceSpec::discrete(1000, 0, DType::Int64),
                                           *SpaceSpec::discrete(1000, 0, DType::Int64)};
  SampleRng rng = SampleRng::from_seed(2);
  SampleRng mirror = SampleRng::from_seed(2);
  auto value = sample_space(dict, rng);
  ASSERT_TRUE(value.has_value());
  const auto& entries = value->get_if<DictValue>()->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.begin()->first, "a");
  // The mirror draws in wire order, so its first value belongs to "b".
  const auto b = static_cast<std::int64_t>(mirror.below64(1000));
  const auto a = static_cast<std::int64_t>(mirror.below64(1000));
  EXPECT_EQ(entries.at("b").get_if<DiscreteValue>()->value, b);
  EXPECT_EQ(entries.at("a").get_if<DiscreteValue>()->value, a);

  // The second item is an unvalidated Discrete with n = 0, and its error comes through the tuple
  // with the same text.
  const SpaceSpec tuple = raw({},
                              TupleKind{{*SpaceSpec::discrete(2, 0, DType::Int64),
                                         raw({}, DiscreteKind{0, 0}, DType::Int64)}},
                              DType::Unspecified);
  EXPECT_EQ(sample_error(tuple), "$: cannot sample Discrete space with n=0");
  // A default-constructed SpaceSpec inside a tuple is reported as missing.
  const SpaceSpec missing = raw({}, TupleKind{{SpaceSpec{}}}, DType::Unspecified);
  EXPECT_EQ(sample_error(missing), "$: space spec is missing");
}

TEST(SampleSpace, RefusesValuesTooLargeToBuild) {
  // 2^20 x 2^20 = 2^40 = 1099511627776 float32 elements, far above the 268435456-byte limit.
  EXPECT_EQ(sample_error(box({1 << 20, 1 << 20}, UnboundedBounds{}, DType::Float32)),
            "$: cannot sample Box space: a value of 1099511627776 elements exceeds the sampling "
            "limit of 268435456 bytes");
  // Each dimension is 2^32 and their product, 2^64 elements, does not fit in int64; this refusal
  // names the shape rather than a size.
  EXPECT_EQ(sample_error(*SpaceSpec::multi_binary({{1ll << 32, 1ll << 32}, DType::Uint8})),
            "$: cannot sample MultiBinary space: its shape has a negative or too-large dimension");
  // A maximum length of INT64_MAX is checked against the 67108864-character limit, and only that
  // part of the message is compared.
  const std::string text =
      sample_error(*SpaceSpec::text("", 1, std::numeric_limits<std::int64_t>::max()));
  EXPECT_NE(text.find("exceeds the sampling limit of 67108864 characters"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace tovrel
