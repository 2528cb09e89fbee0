// Decoding of one `SpaceValue` into the values of N lanes of a space. Every size is checked
// before anything is allocated, and a lane count above kMaxDecodedLanes is refused. Decoded
// values own their memory: each Box lane is copied into its own 64-byte-aligned storage, so a
// kept leaf never keeps the received message alive. Values of at least kParallelLeafBytes are
// decoded leaf by leaf, and large fixed-size slabs lane by lane, on the oneTBB pool; the
// caller's thread waits. The codec checks form, widths and integer ranges only; containment
// in the space is the caller's business. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "grpc/errors/protocol_error.hpp"
#include "grpc/wire/leaves/leaf_layout.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::wire {

// An absent value decodes to no lanes, whatever `lanes` says.
[[nodiscard]] std::expected<std::vector<ValueTree>, ProtocolError> decode_space_value(
    const std::optional<pb::spaces_v1::SpaceValue>& value, const SpaceSpec& spec, std::size_t lanes);
[[nodiscard]] std::expected<std::vector<ValueTree>, ProtocolError> decode_space_value(
    const pb::spaces_v1::SpaceValue& value, const SpaceSpec& spec, std::size_t lanes);

// The `lanes` values of one leaf slab, in lane order.
[[nodiscard]] std::expected<std::vector<ValueTree>, ProtocolError> decode_leaf_batch(
    const SharedBytes& slab, const SpaceSpec& spec, std::size_t lanes);

// Scalars of `dtype` read as signed 64-bit integers (a uint64 keeps its bits; a float must
// be a whole number in range).
[[nodiscard]] std::expected<std::vector<std::int64_t>, ProtocolError> decode_leaf_integers(
    std::span<const std::uint8_t> bytes, DType dtype);

}  // namespace tovrel::wire
