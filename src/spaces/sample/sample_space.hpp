// Seeded sampling of spaces: one random value of a SpaceSpec drawn from a SampleRng, in a
// fixed draw order (depth-first, children in spec order), so the same generator state and
// spec give the same value. Box elements are uniform between finite bounds, shifted
// exponential beside one finite bound, standard normal when neither is finite, and uniform
// integers (clamped to the element type and to exact integer bounds, so a sample always lies
// in its space). Pure apart from the generator; the caller owns it exclusively for the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "spaces/sample/sample_rng.hpp"
#include "spaces/scalar.hpp"
#include "spaces/space_spec.hpp"
#include "spaces/validation_error.hpp"
#include "spaces/value_tree.hpp"

namespace tovrel {

// The largest value the sampler builds (the message size limit of the wire): a Box of more
// element bytes, a MultiBinary of more elements or a Text of more than a quarter as many
// characters is refused instead of exhausting memory.
inline constexpr std::uint64_t kMaxSampleBytes = 268435456;

// Every failure is labelled "$", also for nested spaces.
std::expected<ValueTree, ValidationError> sample_space(const SpaceSpec& spec, SampleRng& rng);

// One Box element under dtype between binary64 bounds (infinite or NaN means unbounded on
// that side).
std::expected<Scalar, ValidationError> sample_box_element(SampleRng& rng, DType dtype, double low,
                                                          double high);

struct BoxSamplingBounds {
  std::vector<double> low;
  std::vector<double> high;
};

// Per-element binary64 bounds, `count` of each; a side that is absent or malformed is -inf
// (low) or +inf (high).
BoxSamplingBounds box_sampling_bounds(const std::optional<BoxBounds>& bounds, std::uint64_t count,
                                      DType dtype);

}  // namespace tovrel
