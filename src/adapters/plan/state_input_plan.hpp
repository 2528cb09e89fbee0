// What state assembly needs of a resolved state input: its pieces in order (constants and
// zero fills, or a slice of an env feature with its rotation conversion, selection, range
// map and affine), then padding, dtype, reshape and container. Built once by resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/spec/rotation.hpp"
#include "adapters/spec/node_path.hpp"

namespace tovrel::adapters {

// One piece of a state input: a constant (`constant`), or a slice of an env feature at
// `source` taken through the steps below in their order.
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
  // A field of a split layout: the values [start, start + field_width) of the env feature.
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> field_width;
  // A constant: how many copies of `fill`. A slice: how many leading values it keeps.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> index;  // a slice keeps only this value
  // How many values the piece adds to the state; absent when resolution could not know.
  std::optional<std::uint32_t> output_width;
  // A constant standing in for an optional role the env does not offer (its fill may be
  // non-zero: the part's fill through its scale and offset).
  bool absent_role = false;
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
