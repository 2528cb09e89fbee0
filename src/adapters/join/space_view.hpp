// `SpaceView`: the adapters' read-only projection of a `SpaceSpec` (kind, shape, dtype name,
// Box bounds as binary64 lists, Dict/Tuple structure). Built per call from the spaces the
// caller holds; a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spaces/space_spec.hpp"

namespace tovrel::adapters {

enum class SpaceViewKind : std::uint8_t { Box, Discrete, MultiBinary, MultiDiscrete, Text, Dict, Tuple, Missing };

struct SpaceView {
  SpaceViewKind kind = SpaceViewKind::Missing;
  std::vector<std::int64_t> shape;
  std::string dtype;
  std::optional<std::vector<double>> low;
  std::optional<std::vector<double>> high;
  std::vector<std::string> keys;
  std::vector<SpaceView> children;

  static SpaceView from_space_spec(const SpaceSpec& spec);
};

// One typed Box bound to binary64 values; nothing when the bytes do not decode.
std::optional<std::vector<double>> decode_typed_bounds(std::span<const std::uint8_t> bytes, DType dtype);

}  // namespace tovrel::adapters
