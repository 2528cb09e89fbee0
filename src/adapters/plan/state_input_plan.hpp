// What state assembly needs of a resolved state input: its pieces in order (constants and
// zero fills, or a slice of an env feature with its rotation conversion, selection, range
// map and affine), then padding, dtype, reshape and container. Built once by resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/apply/rotation.hpp"
#include "adapters/spec/node_path.hpp"

namespace tovrel::adapters {

struct StatePiece {
  std::optional<std::pair<double, double>> source_range;
  std::optional<std::pair<double, double>> target_range;
  std::optional<double> scale;
  std::optional<double> offset;
  bool constant = false;
  double fill = 0.0;
  NodePath source;
  std::optional<RotationMatrix> post_rotate;
  std::optional<std::string> frame;
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> dim;
  std::optional<std::uint32_t> index;
  std::optional<std::uint32_t> expected_dims;
  bool zero_filled = false;
  std::optional<RotationEncoding> from_encoding;
  std::optional<RotationEncoding> to_encoding;
};

struct StateInputPlan {
  NodePath path;
  std::vector<StatePiece> pieces;
  std::string dtype = "float32";
  std::optional<std::vector<std::int64_t>> reshape;
  std::optional<std::uint32_t> pad_to;
  std::optional<std::uint32_t> width;
  bool as_list = false;
};

}  // namespace tovrel::adapters
