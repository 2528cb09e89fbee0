// The join of an environment's tags with its observation and action spaces: every tagged
// feature and actuator is checked against the space and bound to where its values lie, or
// the first mismatch is reported. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "adapters/join/space_view.hpp"
#include "adapters/spec/spec.hpp"

namespace tovrel::adapters {

using BoundsPair = std::pair<double, double>;

// An env image leaf bound to the observation space.
struct EnvImageFeature {
  NodePath path;
  std::string role;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t channels = 0;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  std::optional<BoundsPair> value_range;
};

// An env state leaf, or one field of a split state.
struct EnvStateFeature {
  NodePath path;
  std::string role;
  std::optional<BoundsPair> range;
  std::optional<EncodingPreference> encodings;
  std::optional<std::string> frame;
  std::optional<std::uint32_t> start;  // a split-layout field's first element
  std::optional<std::uint32_t> dims;
};

struct EnvTextFeature {
  NodePath path;
  std::string role;
};

using JoinedLeaf = std::variant<EnvImageFeature, EnvStateFeature, EnvTextFeature>;

struct UnrecognizedFeature {
  NodePath path;
  std::string kind_name;
  std::optional<std::string> role;
};

struct JoinedTags {
  std::optional<SpecRange> clip;
  std::vector<Actuator> actuators;
  std::vector<JoinedLeaf> leaves;
  std::vector<UnrecognizedFeature> unrecognized;
  std::vector<Advisory> advisories;
};

// The message of the first mismatch.
struct JoinError {
  std::string message;
};

std::expected<JoinedTags, JoinError> join(const EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action);

// "a 3-D Box", "a Discrete space", ... "an unspecified space".
std::string describe_space_kind(const SpaceView& view);

}  // namespace tovrel::adapters
