// How a space is cut into leaves for the value codec: the leaf spaces of a spec (depth
// first, Dict children in stored key order, Tuple children in index order), the fixed byte
// stride of one lane of a leaf, and the flattening of one lane's value into leaf values and
// its reassembly. Pure functions over borrowed specs and values; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "grpc/errors/protocol_error.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::wire {

using grpc_layer::ProtocolError;

// A value of at least this many bytes (more than 65535) is encoded or decoded on the
// data-parallel task pool; smaller ones stay on the calling thread.
inline constexpr std::size_t kParallelLeafBytes = 65536;

// The most lanes one decode produces. A lane count comes from a peer (a contract's lane
// count, a request's lane list) and a leaf of zero stride would otherwise make any count
// decode from no bytes at all.
inline constexpr std::size_t kMaxDecodedLanes = std::size_t{1} << 20;

// The most leaf values (lanes times leaf spaces) one decode produces, for the same reason:
// a spec of many zero-stride leaves would multiply a lane count without any bytes behind it.
inline constexpr std::size_t kMaxDecodedLeafValues = std::size_t{1} << 24;

// "Unspecified" for a spec without kind, else "Box", "Discrete", ..., "Tuple".
[[nodiscard]] std::string_view space_kind_name(const SpaceSpec& spec) noexcept;

// True for a spec of kind Text, whose leaf is a counted text slab instead of a fixed stride.
[[nodiscard]] bool is_text_leaf(const SpaceSpec& spec) noexcept;

// The leaf spaces, borrowed from `spec`. A Dict or Tuple without children adds none.
[[nodiscard]] std::vector<const SpaceSpec*> leaf_specs(const SpaceSpec& spec);

// Bytes of one lane in a fixed-size leaf; DecodeError for Text, Dict, Tuple, a spec without
// kind, a negative dimension or an overflow.
[[nodiscard]] std::expected<std::size_t, ProtocolError> leaf_stride(const SpaceSpec& spec);

// Appends the leaf values of one lane (borrowed from `value`) in leaf order. Errors carry
// the label "$".
[[nodiscard]] std::expected<void, ValidationError> flatten_value(const ValueTree& value,
                                                                 const SpaceSpec& spec,
                                                                 std::vector<const ValueTree*>& out);

// Rebuilds one lane's value from its leaf values in leaf order, moving them out.
[[nodiscard]] std::expected<ValueTree, ValidationError> assemble_value(
    const SpaceSpec& spec, std::span<ValueTree> leaf_values);

}  // namespace tovrel::wire
