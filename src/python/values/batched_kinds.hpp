// Space kinds as the batched codec dispatches on them (the index of the space's kind).
// Private to src/python/values.
#pragma once

#include <cstddef>

#include "spaces/spaces.hpp"

namespace tovrel::python::batched {

inline constexpr std::size_t kBox = 0, kDiscrete = 1, kMultiBinary = 2, kMultiDiscrete = 3,
                             kText = 4, kDict = 5, kTuple = 6;

// The kind's index, or a value matching no kind for a spec without one.
inline std::size_t kind_of(const SpaceSpec& space) {
  return space.kind ? space.kind->index() : static_cast<std::size_t>(-1);
}

inline bool is_array_kind(std::size_t kind) {
  return kind == kBox || kind == kMultiBinary || kind == kMultiDiscrete;
}

}  // namespace tovrel::python::batched
