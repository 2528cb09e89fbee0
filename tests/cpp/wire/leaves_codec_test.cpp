// The value leaves codec on well-formed values: N-lane round trips of every leaf kind
// (nested in Dict and Tuple), the exact slab layouts, leaf order, the zero-copy sharing of
// Box bytes on encoding, and decoded Box lanes owning aligned copies.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc/wire/codec.hpp"
#include "grpc/wire/leaves/leaves.hpp"
#include "leaves_test_values.hpp"
#include "wire_test_support.hpp"

namespace {

using namespace tovrel;
using namespace leaves_test;
namespace pb = tovrel::pb::spaces_v1;
using Bytes = std::vector<std::uint8_t>;

// Builds one Dict spec covering every leaf kind: nine keys, the last a Tuple of three holding a
// nested Dict, for 11 leaves in all.
SpaceSpec every_leaf_kind() {
  auto tuple = SpaceSpec::tuple({must(SpaceSpec::box_space({3}, IntUniformBounds{0, 200}, DType::Uint8)),
                                 must(SpaceSpec::discrete(200, 0, DType::Uint8)),
                                 must(SpaceSpec::dict({{"deep", must(SpaceSpec::text("", 1, 9))}}))});
  auto spec = SpaceSpec::dict({
      {"image", must(SpaceSpec::box_space({4, 2, 3}, UniformBounds{0.0, 1.0}, DType::Float32))},
      {"half", must(SpaceSpec::box_space({2}, UniformBounds{-1.0, 1.0}, DType::Float16))},
      {"scalar", must(SpaceSpec::box_space({1}, UnboundedBounds{}, DType::Int64))},
      {"action", must(SpaceSpec::discrete(5, -2, DType::Int64))},
      {"flags", must(SpaceSpec::multi_binary({{2, 3}, DType::Bool}))},
      {"choices", must(SpaceSpec::multi_discrete({{3}, {3, 4, 70000}, std::nullopt, DType::Int32}))},
      {"small", must(SpaceSpec::multi_discrete({{2}, {2, 2}, std::nullopt, DType::Uint8}))},
      {"label", must(SpaceSpec::text("", 1, 9))},
      {"pair", *tuple},
  });
  // This uses EXPECT rather than ASSERT because an ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(spec.has_value()) << spec.error().to_string();
  return *spec;
}

// Encodes, sends the SpaceValue through real bytes, and decodes.
std::vector<ValueTree> round_trip(const std::vector<ValueTree>& values, const SpaceSpec& spec) {
  auto encoded = wire::encode_space_value(values, spec);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().to_string();
  // Serializing to a vector and decoding that adopted buffer puts the SpaceValue through the same
  // path as a received message.
  auto received = wire::decode<pb::SpaceValue>(wire::SharedBytes::adopt(wire::encode_to_vector(*encoded)));
  EXPECT_TRUE(received.has_value());
  // decode_space_value is given the lane count as an argument, here the number of values encoded.
  auto decoded = wire::decode_space_value(*received, spec, values.size());
  EXPECT_TRUE(decoded.has_value()) << decoded.error().to_string();
  return std::move(*decoded);
}

TEST(Leaves, EveryLeafKindRoundTripsForOneEightAndSixtyFourLanes) {
  const SpaceSpec spec = every_leaf_kind();
  // The count of 11 shows that each non-composite member becomes one leaf and that Dict and Tuple
  // add none of their own.
  EXPECT_EQ(wire::leaf_specs(spec).size(), 11u);
  for (std::size_t lanes : {1u, 8u, 64u}) {
    const std::vector<ValueTree> values = lane_values(spec, lanes);
    const std::vector<ValueTree> decoded = round_trip(values, spec);
    ASSERT_EQ(decoded.size(), lanes);
    for (std::size_t j = 0; j < lanes; ++j) {
      EXPECT_TRUE(same_value(decoded[j], values[j])) << lanes << " lanes, lane " << j;
      // The test values may leave the bounds, never the form.
      EXPECT_NE(check_value(spec, decoded[j]).kind, ValueCheck::Kind::Invalid) << lanes << " lanes, lane " << j;
    }
  }
}

TEST(Leaves, SlabLayoutsAreLittleEndianLanesBackToBack) {
  const SpaceSpec discrete = must(SpaceSpec::discrete(10, -5, DType::Int32));
  // Each lane's value is written raw, little-endian, at the dtype's width: -1 and 4 as int32 give
  // FF FF FF FF then 04 00 00 00, with no offset by the start of -5.
  auto encoded = wire::encode_space_value(std::vector{ValueTree::discrete(-1), ValueTree::discrete(4)}, discrete);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  ASSERT_EQ(encoded->leaves.size(), 1u);
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[0].span()), "FF FF FF FF 04 00 00 00");

  const SpaceSpec text = must(SpaceSpec::text("", 1, 5));
  encoded = wire::encode_space_value(std::vector{ValueTree::text("ab"), ValueTree::text("")}, text);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  // A text slab is a 64-bit lane count, one 64-bit length per lane, then the texts back to back:
  // here 2, then lengths 2 and 0, then 61 62.
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[0].span()),
            "02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 61 62");
  // A single empty text is the 16-byte slab 1, 0.
  encoded = wire::encode_space_value(std::vector{ValueTree::text("")}, text);
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[0].span()), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  const SpaceSpec multi_binary = must(SpaceSpec::multi_binary({{3}, DType::Uint8}));
  encoded = wire::encode_space_value(std::vector{ValueTree::multi_binary({true, false, true})}, multi_binary);
  // Multi-binary elements take one byte each, 01 for true and 00 for false.
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[0].span()), "01 00 01");
}

// With no lanes, every non-text slab is empty, while a text slab still holds its eight-byte count
// of zero.
TEST(Leaves, ZeroLanesGiveEmptySlabsAndNoValues) {
  const SpaceSpec spec = every_leaf_kind();
  auto encoded = wire::encode_space_value(std::vector<ValueTree>{}, spec);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  for (std::size_t i = 0; i < encoded->leaves.size(); ++i) {
    const bool text = wire::is_text_leaf(*wire::leaf_specs(spec)[i]);
    EXPECT_EQ(encoded->leaves[i].size(), text ? 8u : 0u) << i;
  }
  auto decoded = wire::decode_space_value(*encoded, spec, 0);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
  // An absent value decodes to nothing, whatever the lane count.
  EXPECT_TRUE(wire::decode_space_value(std::optional<pb::SpaceValue>{}, spec, 7)->empty());
}

TEST(Leaves, LeavesFollowTheSpecKeyOrderAndIgnoreExtraKeys) {
  // Built from the wire, the keys keep the order "b", "a".
  SpaceSpec spec;
  spec.kind = DictKind{{"b", "a"}, {must(SpaceSpec::discrete(9, 0, DType::Uint8)), must(SpaceSpec::discrete(9, 0, DType::Int32))}};
  ASSERT_TRUE(spec.validate().has_value());
  DictValue value;
  value.entries.emplace("a", ValueTree::discrete(1));
  value.entries.emplace("b", ValueTree::discrete(2));
  value.entries.emplace("zzz", ValueTree::text("ignored"));
  auto encoded = wire::encode_space_value(std::vector{ValueTree(value)}, spec);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  // Leaf 0 is "b", the uint8 02, and leaf 1 is "a", the int32 01 00 00 00: leaves follow the
  // spec's key order, not the value's, and "zzz" yields no leaf.
  ASSERT_EQ(encoded->leaves.size(), 2u);
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[0].span()), "02");
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[1].span()), "01 00 00 00");
  auto decoded = wire::decode_space_value(*encoded, spec, 1);
  ASSERT_TRUE(decoded.has_value());
  const auto& entries = decoded->front().get_if<DictValue>()->entries;
  // Decoding produces only the spec's keys, so the ignored extra key does not come back.
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("b").get_if<DiscreteValue>()->value, 2);
}

// Empty Dict and Tuple specs have no leaves, so the lane count comes only from the argument, three
// here, and each lane is an empty composite of the spec's kind. Re-encoding those lanes again
// gives no leaves.
TEST(Leaves, EmptyCompositesHaveNoLeaves) {
  for (const SpaceSpec& spec : {must(SpaceSpec::dict({})), must(SpaceSpec::tuple({}))}) {
    auto decoded = wire::decode_space_value(pb::SpaceValue{}, spec, 3);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 3u);
    EXPECT_EQ(decoded->front().kind(), std::holds_alternative<DictKind>(*spec.kind) ? ValueTree::Kind::Dict
                                                                                     : ValueTree::Kind::Tuple);
    EXPECT_TRUE(wire::encode_space_value(*decoded, spec)->leaves.empty());
  }
}

// Decoding treats any non-zero byte, 7F or FF, as true, and re-encoding writes the normalized 01.
TEST(Leaves, DecodingReadsAnyNonZeroByteAsTrueAndSignedIntegers) {
  const SpaceSpec flags = must(SpaceSpec::multi_binary({{3}, DType::Int8}));
  pb::SpaceValue received{{wire::SharedBytes::adopt({0x00, 0x7F, 0xFF})}};
  auto decoded = wire::decode_space_value(received, flags, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->front().get_if<MultiBinaryValue>()->values, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(wire_test::to_hex(wire::encode_space_value(*decoded, flags)->leaves[0].span()), "00 01 01");

  const SpaceSpec action = must(SpaceSpec::discrete(3, -1, DType::Int64));
  // Eight FF bytes are read as a signed int64, -1, which lies within the discrete range that
  // starts at -1.
  received = pb::SpaceValue{{wire::SharedBytes::adopt(Bytes(8, 0xFF))}};
  EXPECT_EQ(wire::decode_space_value(received, action, 1)->front().get_if<DiscreteValue>()->value, -1);

  // MultiDiscrete uint64 elements from 2^63 up stay negative: the codec checks no range there.
  const SpaceSpec wide = must(SpaceSpec::multi_discrete({{1}, {5}, std::nullopt, DType::Uint64}));
  received = pb::SpaceValue{{wire::SharedBytes::adopt({0, 0, 0, 0, 0, 0, 0, 0x80})}};
  EXPECT_EQ(wire::decode_space_value(received, wide, 1)->front().get_if<MultiDiscreteValue>()->values,
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min()}));
}

// With strides [1, 3], the view's element (i, j) is storage[i + 3j]. Row by row that reads 1 4, 2
// 5, 3 6, the row-major bytes the slab must hold.
TEST(Leaves, StridedBoxValuesEncodeAsTheirRowMajorCopy) {
  const SpaceSpec spec = must(SpaceSpec::box_space({3, 2}, UnboundedBounds{}, DType::Uint8));
  // Storage holds a 2x3 matrix; the view with strides [1, 3] is its transpose.
  const Tensor base = tensor_of<std::uint8_t>({2, 3}, {1, 2, 3, 4, 5, 6}, DType::Uint8);
  auto transposed = Tensor::from_parts(base.storage(), DType::Uint8, {3, 2}, std::vector<std::int64_t>{1, 3}, 0);
  ASSERT_TRUE(transposed.has_value());
  auto encoded = wire::encode_space_value(std::vector{ValueTree::box(*transposed)}, spec);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  EXPECT_EQ(wire_test::to_hex(encoded->leaves[0].span()), "01 04 02 05 03 06");
}

// A contiguous Box lane is not copied: the slab points at the tensor's own bytes and holds a
// reference, which raises the storage's use count.
TEST(Leaves, EncodedBoxLeavesBorrowTheTensorStorage) {
  const SpaceSpec spec = must(SpaceSpec::box_space({2, 2}, UnboundedBounds{}, DType::Float32));
  const Tensor tensor = tensor_of<float>({2, 2}, {1, 2, 3, 4}, DType::Float32);
  const long holders = tensor.storage().use_count();
  auto encoded = wire::encode_space_value(std::vector{ValueTree::box(tensor)}, spec);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  EXPECT_EQ(encoded->leaves[0].data(), tensor.storage().as_bytes().data());
  EXPECT_GT(tensor.storage().use_count(), holders);

  // Lanes unstacked from one batch tensor lie back to back: the slab borrows them too.
  const Tensor batch = tensor_of<float>({3, 2, 2}, std::vector<float>(12, 1.5f), DType::Float32);
  // Three 2x2 float32 lanes of 16 bytes each lie contiguously in batch order, 48 bytes in all, so
  // a single slab can cover them.
  std::vector<ValueTree> lanes;
  for (Tensor& lane : must(batch.unstack())) lanes.push_back(ValueTree::box(std::move(lane)));
  encoded = wire::encode_space_value(lanes, spec);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  EXPECT_EQ(encoded->leaves[0].data(), batch.storage().as_bytes().data());
  EXPECT_EQ(encoded->leaves[0].size(), 48u);

  // Out of order they are copied.
  std::swap(lanes[0], lanes[1]);
  // The swapped lanes are no longer in storage order, so the slab gets a fresh copy of the same 48
  // bytes.
  encoded = wire::encode_space_value(lanes, spec);
  EXPECT_NE(encoded->leaves[0].data(), batch.storage().as_bytes().data());
  EXPECT_EQ(encoded->leaves[0].size(), 48u);
}

// Each decoded Box lane owns a 64-byte-aligned copy of its bytes: the message buffer is
// released as soon as the message is, even while every decoded value is kept. The odd-sized
// leaf first puts the other lanes at odd offsets of the message; the large case decodes its
// lanes on the task pool.
TEST(Leaves, DecodedBoxLanesOwnAlignedCopies) {
  // With side 64, each image lane is 64 × 64 × 3 doubles, 98304 bytes.
  for (const std::int64_t side : {2, 64}) {
    const SpaceSpec spec = must(SpaceSpec::dict({{"a_odd", must(SpaceSpec::box_space({3}, UnboundedBounds{}, DType::Uint8))},
                                             {"b_image", must(SpaceSpec::box_space({side, side, 3}, UnboundedBounds{}, DType::Float64))},
                                             {"c_label", must(SpaceSpec::text("", 1, 9))}}));
    const std::vector<ValueTree> values = lane_values(spec, 4);
    auto buffer = std::make_shared<const Bytes>(wire::encode_to_vector(*wire::encode_space_value(values, spec)));
    // The weak pointer shows whether anything still owns the message buffer once the last strong
    // reference is dropped.
    const std::weak_ptr<const Bytes> watch = buffer;
    // The buffer's range is captured before the reset so that decoded bytes can be checked for
    // overlap after the buffer is gone.
    const std::uint8_t* begin = buffer->data();
    const std::uint8_t* end = begin + buffer->size();

    std::vector<ValueTree> decoded;
    {
      // The message reads the buffer through a SharedBytes sharing its ownership, and both the
      // message and that SharedBytes end with the block.
      auto message = wire::decode<pb::SpaceValue>(wire::SharedBytes(buffer, std::span(*buffer)));
      ASSERT_TRUE(message.has_value());
      decoded = *wire::decode_space_value(*message, spec, 4);
    }
    // After this reset only decoded values could still own the buffer, so an expired watch shows
    // they hold their own bytes.
    buffer.reset();
    EXPECT_TRUE(watch.expired()) << side << ": decoded values keep the message buffer alive";
    for (std::size_t j = 0; j < decoded.size(); ++j) {
      EXPECT_TRUE(same_value(decoded[j], values[j])) << side << ", lane " << j;
      for (const char* key : {"a_odd", "b_image"}) {
        const Tensor& tensor = decoded[j].get_if<DictValue>()->entries.at(key).get_if<BoxValue>()->tensor;
        // The first element's address is the storage start plus the tensor's byte offset.
        const std::uint8_t* element = tensor.storage().as_bytes().data() + tensor.byte_offset();
        EXPECT_EQ(tensor.storage().variant(), Storage::Variant::Aligned) << side << ", lane " << j << " " << key;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(element) % 64, 0u) << side << ", lane " << j << " " << key;
        // A storage size equal to nbytes shows each lane owns just its own bytes, not a shared
        // slab.
        EXPECT_EQ(tensor.storage().size(), tensor.nbytes()) << side << ", lane " << j << " " << key;
        // The ranges [element, element + nbytes) and [begin, end) overlap exactly when each starts
        // before the other ends.
        EXPECT_FALSE(element < end && element + tensor.nbytes() > begin) << side << ", lane " << j << " " << key;
      }
    }
  }
}

}  // namespace
