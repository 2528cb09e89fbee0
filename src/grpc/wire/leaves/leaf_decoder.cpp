/*
 * Decodes a SpaceValue, one byte slab per leaf, into one ValueTree per lane. Each leaf's slab
 * becomes a column of lane values through decode_leaf_batch, which either cuts a fixed-size slab
 * into strides for decode_leaf or reads a text slab's length table. Lane j is then assembled from
 * the j-th entry of every column. Failures are DecodeError, LengthMismatch or OutOfRange errors.
 */
#include "grpc/wire/leaves/leaf_decoder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "base/checked.hpp"
#include "base/float_text.hpp"
#include "grpc/wire/leaves/parallel_indices.hpp"
#include "grpc/wire/leaves/utf8_problem.hpp"

namespace tovrel::wire {

namespace pb = tovrel::pb::spaces_v1;

namespace {

std::unexpected<ProtocolError> decode_failure(std::string text) {
  return std::unexpected(ProtocolError::decode_error(std::move(text)));
}

std::unexpected<ProtocolError> length_mismatch(std::string text) {
  return std::unexpected(ProtocolError::length_mismatch(std::move(text)));
}

// Reads eight bytes as a little-endian unsigned value: the loop starts at the last byte, so at[0]
// ends up as the lowest byte. The caller guarantees eight readable bytes.
std::uint64_t read_u64(const std::uint8_t* at) noexcept {
  std::uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = (value << 8) | at[b];
  return value;
}

// A vector of `count` values to be overwritten slot by slot (ValueTree has no empty state).
std::vector<ValueTree> placeholder_values(std::size_t count) {
  return std::vector<ValueTree>(count, ValueTree(DiscreteValue{}));
}

// A bool gives 1 or 0 and an integer passes as it is. A float must be finite, whole and within
// [-2^63, 2^63), so 3.0 gives 3, while 2.5, NaN or 1e19 each fail with a DecodeError naming the
// value.
std::expected<std::int64_t, ProtocolError> leaf_integer(Scalar scalar) {
  switch (scalar.kind()) {
    case Scalar::Kind::Bool: return scalar.as_bool() ? 1 : 0;
    case Scalar::Kind::Int: return scalar.as_int();
    case Scalar::Kind::Float: break;
  }
  const double value = scalar.as_float();
  if (!std::isfinite(value)) {
    return decode_failure(fmt::format("non-finite value {} is not a valid integer", format_shortest(value)));
  }
  if (value != std::trunc(value)) {
    return decode_failure(fmt::format("fractional value {} is not a valid integer", format_shortest(value)));
  }
  // Both limits are exact in binary64; the upper one is excluded because 2^63 itself does not fit,
  // while -2^63 does.
  if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    return decode_failure(
        fmt::format("value {} is out of range for a 64-bit integer", format_shortest(value)));
  }
  return static_cast<std::int64_t>(value);
}

std::expected<ValueTree, ProtocolError> decode_leaf(std::span<const std::uint8_t> bytes, const SpaceSpec& spec) {
  switch (spec.kind->index()) {
    case 0: {  // Box
      // A copy into the lane's own aligned storage: a view of the received message would keep
      // the whole message alive for as long as any lane is kept, at whatever address it lies.
      auto tensor = Tensor::from_copy(bytes, spec.shape, spec.dtype);
      if (!tensor) return decode_failure(fmt::format("invalid box payload: {}", tensor.error().to_string()));
      return ValueTree::box(std::move(*tensor));
    }
    case 1: {  // Discrete
      auto integers = decode_leaf_integers(bytes, spec.dtype);
      if (!integers) return std::unexpected(std::move(integers.error()));
      // An empty byte span yields no integers, which reads as 0 rather than failing. The value is
      // then checked against the dtype's signed range, so an out-of-range value becomes
      // OutOfRange.
      const std::int64_t value = integers->empty() ? 0 : integers->front();
      if (auto checked = check_signed_integer_range(value, spec.dtype); !checked) {
        return std::unexpected(ProtocolError::out_of_range(checked.error().to_string()));
      }
      return ValueTree::discrete(value);
    }
    case 2: {  // MultiBinary
      std::vector<bool> bits(bytes.size());
      // Each byte is one flag: any nonzero byte reads as true, so 0x02 counts the same as 0x01.
      for (std::size_t i = 0; i < bytes.size(); ++i) bits[i] = bytes[i] != 0;
      return ValueTree::multi_binary(std::move(bits));
    }
    case 3: {  // MultiDiscrete
      auto integers = decode_leaf_integers(bytes, spec.dtype);
      if (!integers) return std::unexpected(std::move(integers.error()));
      return ValueTree::multi_discrete(std::move(*integers));
    }
    default:
      return decode_failure(fmt::format("no fixed numel for {}", space_kind_name(spec)));
  }
}

// A text slab is a little-endian u64 lane count, then one u64 byte length per lane, then the lane
// texts back to back, with nothing after them. Two lanes "ab" and "" take 8 + 16 + 2 = 26 bytes.
std::expected<std::vector<ValueTree>, ProtocolError> decode_text_slab(const SharedBytes& slab,
                                                                      std::size_t lanes) {
  const std::span<const std::uint8_t> bytes = slab.span();
  if (bytes.size() < 8) return length_mismatch("text slab header truncated");
  const std::uint64_t count = read_u64(bytes.data());
  // The count must equal the expected lane count before the length table is sized from it.
  if (count != lanes) return length_mismatch(fmt::format("text slab count {} != N {}", count, lanes));
  const auto table = checked_mul(lanes, std::size_t{8});
  const auto header = table ? checked_add(*table, std::size_t{8}) : std::nullopt;
  // 8 + 8 × lanes is computed with overflow checks, so a huge lane count cannot wrap into a small
  // header that passes the size test.
  if (!header || *header > bytes.size()) return length_mismatch("text slab header truncated");

  std::vector<ValueTree> values;
  values.reserve(lanes);
  std::size_t cursor = *header;
  for (std::size_t j = 0; j < lanes; ++j) {
    const std::uint64_t length = read_u64(bytes.data() + 8 + 8 * j);
    const auto end = checked_add<std::uint64_t>(cursor, length);
    // Adding in 64 bits first keeps a length near 2^64 from wrapping the cursor back into range.
    if (!end) return decode_failure("text length overflow");
    if (*end > bytes.size()) return length_mismatch("text slab body truncated");
    const auto text = bytes.subspan(cursor, static_cast<std::size_t>(length));
    if (const auto problem = find_utf8_problem(text)) {
      return decode_failure(fmt::format("text payload is not valid UTF-8: {}", problem->to_string()));
    }
    values.push_back(ValueTree::text(std::string(reinterpret_cast<const char*>(text.data()), text.size())));
    cursor = static_cast<std::size_t>(*end);
  }
  // Every byte must belong to some lane, so a slab longer than the header plus all the lengths is
  // refused.
  if (cursor != bytes.size()) return length_mismatch("trailing bytes in text slab");
  return values;
}

}  // namespace

std::expected<std::vector<ValueTree>, ProtocolError> decode_space_value(
    const std::optional<pb::SpaceValue>& value, const SpaceSpec& spec, std::size_t lanes) {
  if (!value) return std::vector<ValueTree>{};
  return decode_space_value(*value, spec, lanes);
}

// Leaves are taken in leaf_specs order, so slab i must be the slab of leaf i. Lane j's value is
// built by assemble_value from every leaf's j-th decoded entry.
std::expected<std::vector<ValueTree>, ProtocolError> decode_space_value(const pb::SpaceValue& value,
                                                                        const SpaceSpec& spec,
                                                                        std::size_t lanes) {
  const std::vector<const SpaceSpec*> leaves = leaf_specs(spec);
  if (value.leaves.size() != leaves.size()) {
    return length_mismatch(
        fmt::format("got {} leaf slabs, spec expects {}", value.leaves.size(), leaves.size()));
  }
  if (lanes > kMaxDecodedLanes) {
    return length_mismatch(
        fmt::format("lane count {} exceeds the limit of {} lanes", lanes, kMaxDecodedLanes));
  }
  // Bounding lanes × leaves caps how many ValueTrees can be created before any slab is read. The
  // multiplication is checked, so it cannot wrap under the limit.
  if (const auto values = checked_mul(lanes, leaves.size()); !values || *values > kMaxDecodedLeafValues) {
    return length_mismatch(fmt::format("{} lanes of {} leaves exceed the limit of {} decoded leaf values",
                                       lanes, leaves.size(), kMaxDecodedLeafValues));
  }
  std::size_t total = 0;
  // An overflowing sum saturates at SIZE_MAX and stays there, which still selects the parallel
  // path.
  for (const SharedBytes& slab : value.leaves) total = checked_add(total, slab.size()).value_or(SIZE_MAX);
  const bool parallel = leaves.size() >= 2 && total >= kParallelLeafBytes;

  std::vector<std::vector<ValueTree>> columns(leaves.size());
  auto decoded = for_each_index(leaves.size(), parallel, [&](std::size_t i) -> std::expected<void, ProtocolError> {
    auto column = decode_leaf_batch(value.leaves[i], *leaves[i], lanes);
    if (!column) return std::unexpected(std::move(column.error()));
    columns[i] = std::move(*column);
    return {};
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  std::vector<ValueTree> values;
  values.reserve(lanes);
  std::vector<ValueTree> lane_leaves;
  lane_leaves.reserve(leaves.size());
  for (std::size_t j = 0; j < lanes; ++j) {
    lane_leaves.clear();
    // Every column holds exactly `lanes` entries, because decode_leaf_batch checks both text and
    // fixed slabs against the lane count. Entries are moved out, so the columns are spent after
    // this loop.
    for (auto& column : columns) lane_leaves.push_back(std::move(column[j]));
    auto assembled = assemble_value(spec, lane_leaves);
    if (!assembled) return decode_failure(assembled.error().to_string());
    values.push_back(std::move(*assembled));
  }
  return values;
}

// The lane limit is checked again because this function is also called on its own. A fixed-size
// slab must be exactly stride × lanes bytes: with a stride of 24 and 4 lanes, only 96 bytes pass.
std::expected<std::vector<ValueTree>, ProtocolError> decode_leaf_batch(const SharedBytes& slab,
                                                                       const SpaceSpec& spec,
                                                                       std::size_t lanes) {
  if (lanes > kMaxDecodedLanes) {
    return length_mismatch(
        fmt::format("lane count {} exceeds the limit of {} lanes", lanes, kMaxDecodedLanes));
  }
  if (is_text_leaf(spec)) return decode_text_slab(slab, lanes);
  const auto stride = leaf_stride(spec);
  if (!stride) return std::unexpected(std::move(stride.error()));
  const auto expected = checked_mul(*stride, lanes);
  if (!expected) return decode_failure("slab size overflow");
  if (slab.size() != *expected) {
    return length_mismatch(
        fmt::format("slab: got {} bytes, expected {} lanes * {}", slab.size(), lanes, *stride));
  }
  std::vector<ValueTree> values = placeholder_values(lanes);
  // Lanes are split across threads only for large slabs with at least two lanes; each task fills
  // only its own slot of the placeholder vector.
  const bool parallel = slab.size() >= kParallelLeafBytes && lanes >= 2;
  const std::uint8_t* base = slab.data();
  auto decoded = for_each_index(lanes, parallel, [&](std::size_t j) -> std::expected<void, ProtocolError> {
    auto value = decode_leaf(std::span(base + j * *stride, *stride), spec);
    if (!value) return std::unexpected(std::move(value.error()));
    values[j] = std::move(*value);
    return {};
  });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return values;
}

// Refuses an unspecified dtype and a length that is not a whole number of items, then converts
// each item through decode_scalar and leaf_integer. Twelve bytes of int32 give three integers, ten
// bytes fail, and no bytes give an empty vector.
std::expected<std::vector<std::int64_t>, ProtocolError> decode_leaf_integers(std::span<const std::uint8_t> bytes,
                                                                             DType dtype) {
  if (!dtype.is_specified()) return decode_failure("cannot decode scalar bytes with unspecified dtype");
  const std::size_t item = dtype.item_size();
  if (bytes.size() % item != 0) {
    return decode_failure(ScalarError::byte_length_mismatch(bytes.size(), item, dtype).to_string());
  }
  std::vector<std::int64_t> out;
  out.reserve(bytes.size() / item);
  for (std::size_t at = 0; at < bytes.size(); at += item) {
    auto integer = leaf_integer(decode_scalar(bytes.subspan(at, item), dtype));
    if (!integer) return std::unexpected(std::move(integer.error()));
    out.push_back(*integer);
  }
  return out;
}

}  // namespace tovrel::wire
