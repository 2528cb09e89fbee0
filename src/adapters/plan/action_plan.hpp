// How env actions are built from a model's flat action: per env actuator, a constant fill
// or a slice of the model vector with its rotation conversion, range map, two
// scale/invert/threshold stages (model side, then env side), sign step and clamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/spec/rotation.hpp"

namespace tovrel::adapters {

using ValueRange = std::pair<double, double>;

struct ActionComponentPlan {
  bool fill_source = false;  // Fill (nothing read from the model) or Mapped
  std::optional<std::string> role;
  // Fill
  std::uint32_t dim = 0;
  double fill = 0.0;
  // Mapped
  std::uint32_t model_start = 0;
  std::uint32_t model_end = 0;
  std::optional<ValueRange> model_range;
  std::optional<ValueRange> env_range;
  std::optional<double> model_scale;
  std::optional<double> model_threshold;
  bool model_invert = false;
  std::optional<double> env_scale;
  std::optional<double> env_threshold;
  bool env_invert = false;
  bool binary = false;
  std::optional<ValueRange> clip;
  std::optional<std::string> frame;
  std::optional<std::string> reference;
  std::optional<RotationEncoding> model_encoding;
  std::optional<RotationEncoding> env_encoding;
};

struct ActionPlan {
  std::optional<ValueRange> clip;
  std::vector<ActionComponentPlan> components;
  std::uint32_t model_dims = 0;
};

}  // namespace tovrel::adapters
