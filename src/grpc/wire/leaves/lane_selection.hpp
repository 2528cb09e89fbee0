// Lane lists chosen by a peer (the lanes a partial reset or a subset step names), checked
// against the lane count and for repeats before anything is decoded for them, and the
// decoding of a value that carries only those lanes, in the order they were named.
// Pure functions; any thread; O(k log k) for k named lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "grpc/errors/protocol_error.hpp"
#include "grpc/wire/messages/spaces_v1.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::wire {

using grpc_layer::ProtocolError;

// The first problem in list order: an index not below `lane_count` is OutOfRange "lane
// {index} out of range for {lane_count} lanes"; an index named before is DecodeError
// "duplicate lane {index}".
[[nodiscard]] std::expected<void, ProtocolError> check_lane_list(std::span<const std::uint32_t> lanes,
                                                                 std::size_t lane_count);

// Checks the list, then decodes one value per named lane: value i belongs to lanes[i].
// The slabs must hold exactly the named lanes, in that order.
[[nodiscard]] std::expected<std::vector<ValueTree>, ProtocolError> decode_named_lanes(
    const std::optional<pb::spaces_v1::SpaceValue>& value, const SpaceSpec& spec,
    std::span<const std::uint32_t> lanes, std::size_t lane_count);

}  // namespace tovrel::wire
