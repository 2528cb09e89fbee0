// Encoding of the values of N lanes of one space into one `SpaceValue`: one slab per leaf
// space in leaf order, each holding the N lanes back to back (fixed-size leaves) or a counted
// text slab. A C-contiguous Box leaf is lent to the slab without a copy when one lane's (or
// consecutive lanes') bytes already lie in one storage; otherwise each slab is built in one
// buffer. Values of at least kParallelLeafBytes are encoded leaf by leaf on the oneTBB pool;
// the caller's thread waits. Stateless; the values are only read; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "grpc/errors/protocol_error.hpp"
#include "grpc/wire/leaves/leaf_layout.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::wire {

[[nodiscard]] std::expected<pb::spaces_v1::SpaceValue, ProtocolError> encode_space_value(
    std::span<const ValueTree> values, const SpaceSpec& spec);
// The same for lanes gathered from several places; no pointer may be null.
[[nodiscard]] std::expected<pb::spaces_v1::SpaceValue, ProtocolError> encode_space_value(
    std::span<const ValueTree* const> values, const SpaceSpec& spec);

// The slab of leaf `leaf_index` for all lanes. `flat_lanes` holds each lane's leaf values,
// lane after lane, `leaf_count` per lane.
[[nodiscard]] std::expected<SharedBytes, ProtocolError> encode_leaf_batch(
    std::span<const ValueTree* const> flat_lanes, std::size_t leaf_count, std::size_t leaf_index,
    const SpaceSpec& spec);

// OutOfRange with the scalar error's text when `value` does not fit `dtype`.
[[nodiscard]] std::expected<void, ProtocolError> check_leaf_integer(std::int64_t value, DType dtype);

// The tensor's elements in C order: a view sharing the tensor's storage when it is
// C-contiguous, else an owned row-major copy.
[[nodiscard]] SharedBytes tensor_leaf_bytes(const Tensor& tensor);

}  // namespace tovrel::wire
