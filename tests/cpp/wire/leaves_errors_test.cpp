// The value leaves codec on values and slabs that do not fit: every refusal with its kind
// and exact text, the lane-count limit, and the checks of peer-chosen lane lists.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc/wire/leaves/leaves.hpp"
#include "leaves_test_values.hpp"

namespace {

using namespace tovrel;
using namespace leaves_test;
namespace pb = tovrel::pb::spaces_v1;
using Bytes = std::vector<std::uint8_t>;

// Folds a result into one string, "ok" or the error's full text, so each table row compares a
// single value. The kind prefix ("encode error", "out of range", "length mismatch", "decode
// error") is part of that text, as the expected strings show.
std::string outcome(const std::expected<pb::SpaceValue, grpc_layer::ProtocolError>& result) {
  return result ? "ok" : result.error().to_string();
}
// Same folding for the decode result, a vector with one ValueTree per lane.
std::string outcome(const std::expected<std::vector<ValueTree>, grpc_layer::ProtocolError>& result) {
  return result ? "ok" : result.error().to_string();
}

// Writes each value as eight bytes, least significant first, whatever the host byte order. For
// example, {3} gives 03 00 00 00 00 00 00 00. The slab cases use it to build text slab headers.
Bytes u64_bytes(std::initializer_list<std::uint64_t> values) {
  Bytes out;
  for (std::uint64_t v : values) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return out;
}

// Takes the first slab by value, so the result is built in that copy and returned without a
// further copy.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row encodes its lanes against its spec and compares the whole refusal text, so a change to
// wording or kind fails here as well as a change in behaviour.
TEST(LeavesErrors, ValuesThatDoNotFitTheSpecAreRefused) {
  const SpaceSpec image = must(SpaceSpec::box_space({2, 3}, UnboundedBounds{}, DType::Float32));
  const SpaceSpec pair = must(SpaceSpec::tuple({must(SpaceSpec::discrete(3, 0, DType::Int64)), image}));
  // The second key holds a quote and a newline; the expected text shows it escaped inside quotes
  // in the message.
  const SpaceSpec named = must(SpaceSpec::dict({{"a", must(SpaceSpec::discrete(3, 0, DType::Int64))},
                                                {"b\"\n", must(SpaceSpec::text("", 1, 3))}}));
  const SpaceSpec byte_action = must(SpaceSpec::discrete(256, 0, DType::Uint8));
  const SpaceSpec flags = must(SpaceSpec::multi_binary({{4}, DType::Bool}));
  const SpaceSpec choices = must(SpaceSpec::multi_discrete({{2}, {3, 3}, std::nullopt, DType::Int8}));
  const SpaceSpec text = must(SpaceSpec::text("", 1, 3));
  // Default-constructed with no kind; the encoder's refusal comes from the element count check and
  // carries the "decode error" kind.
  SpaceSpec no_kind;

  // f32 fits the image spec; transposed has the same six elements in shape 3x2, so the shape
  // itself is compared, not just the count; f64 differs from f32 only in dtype.
  const ValueTree f32 = ValueTree::box(tensor_of<float>({2, 3}, std::vector<float>(6), DType::Float32));
  const ValueTree transposed = ValueTree::box(tensor_of<float>({3, 2}, std::vector<float>(6), DType::Float32));
  const ValueTree f64 = ValueTree::box(tensor_of<double>({2, 3}, std::vector<double>(6), DType::Float64));
  // Holds only key "a", so it lacks the spec's second key.
  DictValue only_a;
  only_a.entries.emplace("a", ValueTree::discrete(1));

  // The spec is held by reference; the specs are locals that outlive the case array.
  struct Case {
    const char* name;
    const SpaceSpec& spec;
    std::vector<ValueTree> lanes;
    std::string text;
  };
  // Rows with two lanes put the bad value in the second lane, so the refusal names lane 1 or the
  // second leaf's dtype after the first lane passed.
  const Case cases[] = {
      {"tuple arity", pair, {ValueTree::tuple({ValueTree::discrete(0)})}, "encode error: $: tuple arity 1 != spec 2"},
      {"tuple of a text", pair, {ValueTree::text("x")},
       "encode error: $: composite spec but value is not the matching composite"},
      {"dict missing key (quoted)", named, {ValueTree(only_a)}, "encode error: $: dict missing key \"b\\\"\\n\""},
      {"dict given a tuple", named, {ValueTree::tuple({})},
       "encode error: $: composite spec but value is not the matching composite"},
      {"box transposed", image, {transposed}, "encode error: box leaf Float32[3, 2] does not match spec Float32[2, 3]"},
      {"box dtype", image, {f32, f64}, "encode error: box leaf Float64[2, 3] does not match spec Float32[2, 3]"},
      {"box given a dict", image, {ValueTree::dict({})}, "encode error: value kind did not match leaf space Box"},
      {"discrete given a text", byte_action, {ValueTree::text("1")},
       "encode error: value kind did not match leaf space Discrete"},
      {"discrete out of range", byte_action, {ValueTree::discrete(300)},
       "out of range: value 300 is out of range for Uint8"},
      {"discrete negative", byte_action, {ValueTree::discrete(-1)}, "out of range: value -1 is out of range for Uint8"},
      {"multibinary count", flags, {ValueTree::multi_binary({true, false, true, false}), ValueTree::multi_binary(std::vector<bool>(5))},
       "length mismatch: batch lane 1 leaf: got 5 bytes, expected stride 4"},
      {"multibinary given ints", flags, {ValueTree::multi_discrete({1, 0, 1, 0})},
       "encode error: value kind did not match leaf space MultiBinary"},
      // The range is checked before the length.
      {"multidiscrete range", choices, {ValueTree::multi_discrete({1, 2, 200})},
       "out of range: value 200 is out of range for Int8"},
      {"multidiscrete count", choices, {ValueTree::multi_discrete({1})},
       "length mismatch: batch lane 0 leaf: got 1 bytes, expected stride 2"},
      {"text given an integer", text, {ValueTree::text("ok"), ValueTree::discrete(1)}, "encode error: expected Text leaf in batch"},
      {"spec without kind", no_kind, {ValueTree::discrete(1)}, "decode error: no fixed numel for Unspecified"},
  };
  // The row name is streamed on failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(outcome(wire::encode_space_value(c.lanes, c.spec)), c.text) << c.name;
}

// Each row hands the decoder raw slabs and a lane count, and compares the refusal text.
TEST(LeavesErrors, MalformedSlabsAreRefused) {
  const SpaceSpec text = must(SpaceSpec::text("", 1, 9));
  const SpaceSpec two_texts = must(SpaceSpec::tuple({text, text}));
  const SpaceSpec wide = must(SpaceSpec::box_space({3}, UnboundedBounds{}, DType::Float32));
  // Used only after the table, for the MultiDiscrete case that is accepted.
  const SpaceSpec uint64_choices = must(SpaceSpec::multi_discrete({{1}, {5}, std::nullopt, DType::Uint64}));
  // Specs that validation refuses still reach the codec's own checks.
  SpaceSpec unspecified_discrete;
  // No dtype is set, so it stays at its default, which the decoder reports as unspecified.
  unspecified_discrete.kind = DiscreteKind{3, 0};
  SpaceSpec float_discrete;
  float_discrete.kind = DiscreteKind{3, 0};
  float_discrete.dtype = DType::Float32;
  SpaceSpec wide_uint64_action;
  wide_uint64_action.kind = DiscreteKind{3, 0};
  wide_uint64_action.dtype = DType::Uint64;
  // Its shape holds 2^61 * 2 = 2^62 Float64 elements, so one lane needs 2^65 bytes, more than 64
  // bits can hold, and the per-lane stride overflows.
  SpaceSpec huge;
  huge.kind = BoxKind{UnboundedBounds{}};
  huge.dtype = DType::Float64;
  huge.shape = {std::int64_t{1} << 61, 2};
  // 2^50 Float64 elements make a stride of 2^53 bytes, which fits; the 2^14 lanes of its row make
  // 2^67 bytes, so the whole slab size overflows while the lane count stays under the limit.
  SpaceSpec vast = huge;
  vast.shape = {std::int64_t{1} << 50};
  // A dimension of -1 leaves no fixed element count.
  SpaceSpec negative;
  negative.kind = MultiBinaryKind{};
  negative.shape = {-1};
  // A Box with a shape but no dtype.
  SpaceSpec untyped_box;
  untyped_box.kind = BoxKind{UnboundedBounds{}};
  untyped_box.shape = {2};

  // Raw host-order bytes of one float, used as a one-lane slab for the Float32 Discrete spec.
  const auto f32 = [](float v) {
    Bytes out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
  };

  struct Case {
    const char* name;
    const SpaceSpec& spec;
    std::vector<Bytes> slabs;
    std::size_t lanes;
    std::string text;
  };
  // From these rows, a text slab starts with a u64 count that must equal the lane count, then one
  // u64 length per string, then the bodies, all used exactly. For "text body cut", count 1 and
  // length 4 meet only 3 body bytes. For "fixed slab length", 3 Float32 = 12 bytes per lane times
  // 4 lanes needs 48 bytes, but 47 are given. For "discrete beyond 64 bits", 1e19 is above the
  // int64 maximum of about 9.22e18.
  const Case cases[] = {
      {"slab count", wide, {Bytes(12), Bytes{}, Bytes{}}, 1, "length mismatch: got 3 leaf slabs, spec expects 1"},
      {"no slab for a leaf", two_texts, {u64_bytes({0})}, 0, "length mismatch: got 1 leaf slabs, spec expects 2"},
      {"text count", text, {u64_bytes({3, 0, 0, 0})}, 2, "length mismatch: text slab count 3 != N 2"},
      {"text header short", text, {Bytes(7)}, 0, "length mismatch: text slab header truncated"},
      {"text table cut", text, {concat(u64_bytes({2, 1}), Bytes(7))}, 2, "length mismatch: text slab header truncated"},
      {"text body cut", text, {concat(u64_bytes({1, 4}), Bytes{'a', 'b', 'c'})}, 1, "length mismatch: text slab body truncated"},
      {"text length overflow", text, {concat(u64_bytes({2, 1, std::numeric_limits<std::uint64_t>::max()}), Bytes{'a'})}, 2,
       "decode error: text length overflow"},
      {"text trailing", text, {concat(u64_bytes({1, 1}), Bytes{'a', 'b'})}, 1, "length mismatch: trailing bytes in text slab"},
      {"text invalid sequence", text, {concat(u64_bytes({2, 1, 3}), Bytes{'a', 'x', 0xC3, 0x28})}, 2,
       "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"text surrogate", text, {concat(u64_bytes({1, 4}), Bytes{'a', 0xED, 0xA0, 0x80})}, 1,
       "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"text cut inside a character", text, {concat(u64_bytes({1, 3}), Bytes{'a', 0xE2, 0x82})}, 1,
       "decode error: text payload is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"text bad third byte", text, {concat(u64_bytes({1, 4}), Bytes{0xF0, 0x9F, 0x98, 0x41})}, 1,
       "decode error: text payload is not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"fixed slab length", wide, {Bytes(47)}, 4, "length mismatch: slab: got 47 bytes, expected 4 lanes * 12"},
      {"slab size overflow", vast, {Bytes{}}, std::size_t{1} << 14, "decode error: slab size overflow"},
      {"stride overflow", huge, {Bytes{}}, 1, "decode error: leaf stride overflow"},
      {"negative dimension", negative, {Bytes{}}, 1, "decode error: no fixed numel for MultiBinary"},
      {"box without dtype", untyped_box, {Bytes{}}, 2, "decode error: invalid box payload: tensor dtype must be specified"},
      {"discrete without dtype", unspecified_discrete, {Bytes{}}, 1,
       "decode error: cannot decode scalar bytes with unspecified dtype"},
      {"discrete uint64 from 2^63", wide_uint64_action, {Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}}, 1,
       "out of range: value -9223372036854775808 is out of range for Uint64"},
      {"discrete fractional", float_discrete, {f32(2.5f)}, 1, "decode error: fractional value 2.5 is not a valid integer"},
      {"discrete non-finite", float_discrete, {f32(-std::numeric_limits<float>::infinity())}, 1,
       "decode error: non-finite value -inf is not a valid integer"},
      {"discrete beyond 64 bits", float_discrete, {f32(1e19f)}, 1,
       "decode error: value 9999999980506448000 is out of range for a 64-bit integer"},
      {"lane limit", wide, {Bytes{}}, wire::kMaxDecodedLanes + 1, "length mismatch: lane count 1048577 exceeds the limit of 1048576 lanes"},
  };
  // Each slab becomes one leaf of the message, in table order.
  for (const Case& c : cases) {
    pb::SpaceValue value;
    for (const Bytes& slab : c.slabs) value.leaves.push_back(wire::SharedBytes::adopt(slab));
    EXPECT_EQ(outcome(wire::decode_space_value(value, c.spec, c.lanes)), c.text) << c.name;
  }
  // MultiDiscrete keeps a uint64 from 2^63 up as a negative integer: no range check there.
  pb::SpaceValue value{{wire::SharedBytes::adopt({0, 0, 0, 0, 0, 0, 0, 0x80})}};
  // Accepted here, while a Uint64 Discrete holding the same bytes is refused in the table above.
  EXPECT_EQ(outcome(wire::decode_space_value(value, uint64_choices, 1)), "ok");
}

TEST(LeavesErrors, ZeroStrideLeavesCannotConjureUnboundedLanes) {
  // A Box with no elements and an empty Dict both decode any lane count from no bytes; the
  // count is capped before anything is allocated.
  const SpaceSpec empty_box = must(SpaceSpec::box_space({1}, UnboundedBounds{}, DType::Uint8));
  SpaceSpec zero_elements = empty_box;
  // A zero-length dimension gives a stride of zero bytes, so one empty slab would fit any lane
  // count.
  zero_elements.shape = {0};
  pb::SpaceValue one_empty_slab{{wire::SharedBytes{}}};
  // 2^32 lanes is far above the limit of 2^20 = 1048576, so the count is refused.
  EXPECT_EQ(outcome(wire::decode_space_value(one_empty_slab, zero_elements, std::size_t{1} << 32)),
            "length mismatch: lane count 4294967296 exceeds the limit of 1048576 lanes");
  // An empty Dict has no leaves, so a message with no slabs matches it for any lane count.
  EXPECT_EQ(outcome(wire::decode_space_value(pb::SpaceValue{}, must(SpaceSpec::dict({})), std::size_t{1} << 32)),
            "length mismatch: lane count 4294967296 exceeds the limit of 1048576 lanes");
  // Many zero-stride leaves multiply the lane count: the product is capped as well.
  SpaceSpec many_empty;
  // Sixty-four zero-stride leaves in one Tuple.
  many_empty.kind = TupleKind{std::vector<SpaceSpec>(64, zero_elements)};
  const pb::SpaceValue empty_slabs{std::vector<wire::SharedBytes>(64)};
  // 2^20 lanes times 64 leaves is 2^26 leaf values, above the limit of 2^24 = 16777216, even
  // though the lane count alone is allowed.
  EXPECT_EQ(outcome(wire::decode_space_value(empty_slabs, many_empty, wire::kMaxDecodedLanes)),
            "length mismatch: 1048576 lanes of 64 leaves exceed the limit of 16777216 decoded leaf values");
  // 1000 lanes times 64 leaves = 64000 leaf values, under the limit.
  EXPECT_EQ(wire::decode_space_value(empty_slabs, many_empty, 1000)->size(), 1000u);
  // A single zero-stride leaf with 4096 lanes decodes to 4096 values from one empty slab.
  auto at_limit = wire::decode_space_value(one_empty_slab, zero_elements, 4096);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 4096u);
}

TEST(LeavesErrors, LaneListsAreCheckedBeforeDecoding) {
  struct Case {
    std::vector<std::uint32_t> lanes;
    std::size_t lane_count;
    std::string text;
  };
  // Lanes may come in any order; a lane equal to the count is already out of range, since valid
  // lanes run from 0 to count - 1. With a count of 0, every lane is out of range. The last row
  // checks duplicates near the top of the 32-bit range.
  const Case cases[] = {
      {{}, 4, "ok"},
      {{3, 0, 2}, 4, "ok"},
      {{4}, 4, "out of range: lane 4 out of range for 4 lanes"},
      {{2, 2}, 4, "decode error: duplicate lane 2"},
      // The first problem in list order wins.
      {{1, 9, 1}, 4, "out of range: lane 9 out of range for 4 lanes"},
      {{1, 3, 1, 9}, 4, "decode error: duplicate lane 1"},
      {{0, 5, 0, 5}, 0, "out of range: lane 0 out of range for 0 lanes"},
      {{4000000000u, 7, 4000000000u}, 4294967295u, "decode error: duplicate lane 4000000000"},
  };
  for (const Case& c : cases) {
    // Only the error, if any, is compared; the success value is not inspected.
    const auto checked = wire::check_lane_list(c.lanes, c.lane_count);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().to_string(), c.text);
  }

  // A partial reset carries observations for the named lanes only, in the named order.
  const SpaceSpec spec = must(SpaceSpec::discrete(10, 0, DType::Int32));
  const std::vector<std::uint32_t> named{5, 1};
  // 50 % 10 = 0, so the slab holds two lanes, 0 then 1, in 8 bytes.
  auto encoded = wire::encode_space_value(std::vector{ValueTree::discrete(50 % 10), ValueTree::discrete(1)}, spec);
  ASSERT_TRUE(encoded.has_value());
  // Slab lane i belongs to named[i], out of 8 lanes in all, so lane 5 decodes to 0 and lane 1
  // decodes to 1, in the order of the named list.
  auto decoded = wire::decode_named_lanes(*encoded, spec, named, 8);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ(decoded->at(0).get_if<DiscreteValue>()->value, 0);
  EXPECT_EQ(decoded->at(1).get_if<DiscreteValue>()->value, 1);
  // A duplicate is refused before the slabs are looked at, even when they would not decode.
  EXPECT_EQ(outcome(wire::decode_named_lanes(pb::SpaceValue{}, spec, std::vector<std::uint32_t>{1, 1}, 8)),
            "decode error: duplicate lane 1");
  // The named list sets the decoded lane count: 3 lanes * 4 bytes = 12 bytes expected, but the
  // slab has 8.
  EXPECT_EQ(outcome(wire::decode_named_lanes(*encoded, spec, std::vector<std::uint32_t>{5, 1, 2}, 8)),
            "length mismatch: slab: got 8 bytes, expected 3 lanes * 4");
}

}  // namespace
