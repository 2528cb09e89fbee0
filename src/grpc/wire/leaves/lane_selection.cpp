/*
 * Validates a peer-chosen lane list, then decodes a value for exactly those lanes in list order.
 * check_lane_list finds the earliest repeat first and then walks the list once, so a range error
 * and a duplicate are each reported at their own position, and the earlier position wins.
 */
#include "grpc/wire/leaves/lane_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "grpc/wire/leaves/leaf_decoder.hpp"

namespace tovrel::wire {

std::expected<void, ProtocolError> check_lane_list(std::span<const std::uint32_t> lanes,
                                                   std::size_t lane_count) {
  // Sorting positions by lane finds every repeat without a table sized by the lane count.
  std::vector<std::size_t> order(lanes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Ties on equal lanes break by position, so every later occurrence sorts right after an
    // earlier one.
    return lanes[a] != lanes[b] ? lanes[a] < lanes[b] : a < b;
  });
  std::size_t first_repeat = lanes.size();
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (lanes[order[k]] == lanes[order[k - 1]]) first_repeat = std::min(first_repeat, order[k]);
  }
  // For [2, 5, 2] with 4 lanes the repeat is at position 2, but lane 5 at position 1 fails first
  // as out of range.
  for (std::size_t position = 0; position < lanes.size(); ++position) {
    if (lanes[position] >= lane_count) {
      return std::unexpected(ProtocolError::out_of_range(
          fmt::format("lane {} out of range for {} lanes", lanes[position], lane_count)));
    }
    if (position == first_repeat) {
      return std::unexpected(ProtocolError::decode_error(fmt::format("duplicate lane {}", lanes[position])));
    }
  }
  return {};
}

std::expected<std::vector<ValueTree>, ProtocolError> decode_named_lanes(
    const std::optional<pb::spaces_v1::SpaceValue>& value, const SpaceSpec& spec,
    std::span<const std::uint32_t> lanes, std::size_t lane_count) {
  if (auto checked = check_lane_list(lanes, lane_count); !checked) return std::unexpected(std::move(checked.error()));
  return decode_space_value(value, spec, lanes.size());
}

}  // namespace tovrel::wire
