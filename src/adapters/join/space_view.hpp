// The adapters' read-only projection of a space: kind, shape, element-type name, Box bounds
// as 64-bit floats (one value when uniform, one per element when elementwise; typed bounds
// decoded from their scalar bytes) and the Dict/Tuple structure. Built once from a
// SpaceSpec, never changed. A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spaces/spaces.hpp"

namespace tovrel::adapters {

enum class SpaceViewKind : std::uint8_t { Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple, Missing };

struct SpaceView {
  SpaceViewKind kind = SpaceViewKind::Missing;
  std::vector<std::int64_t> shape;
  std::string dtype;                        // "float32", ..., "unspecified"
  std::optional<std::vector<double>> low;   // Box with known bounds only
  std::optional<std::vector<double>> high;  // decided apart from `low`
  std::vector<std::string> keys;            // Dict: the space's own order
  std::vector<SpaceView> children;          // Dict: one per key; Tuple: one per item

  static SpaceView from_space_spec(const SpaceSpec& spec);
  friend bool operator==(const SpaceView&, const SpaceView&) = default;
};

// The scalars of one typed Box bound as floats (uint64 read unsigned, other integers
// signed, bools as 0 and 1); nothing when the bytes do not decode under the type.
std::optional<std::vector<double>> decode_typed_bounds(std::span<const std::uint8_t> bytes, DType dtype);

}  // namespace tovrel::adapters
