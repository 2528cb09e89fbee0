// Box sampling of the sample folder: per-element bounds read without materialising them,
// integer, real and boolean element draws, and the Box value built straight into aligned
// storage. Private to src/spaces/sample; the public entry points are in sample_space.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "spaces/sample/sample_rng.hpp"
#include "spaces/space_spec.hpp"
#include "spaces/validation_error.hpp"
#include "spaces/value_tree.hpp"

namespace tovrel {

// Every sampling failure is labelled with the root path "$", also for nested spaces.
inline std::unexpected<ValidationError> sampling_error(std::string message) {
  return std::unexpected(ValidationError::from_message("$", std::move(message)));
}

// Product of a shape; none when a dimension is negative or the product overflows.
std::optional<std::uint64_t> element_count(const std::vector<std::int64_t>& shape);

std::expected<ValueTree, ValidationError> sample_box(const SpaceSpec& spec, const BoxKind& box,
                                                     SampleRng& rng);

}  // namespace tovrel
