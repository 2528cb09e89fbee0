// The per-kind value checks behind check_value_at. Private to the space library.
#pragma once

#include <string>

#include "spaces/label_path.hpp"
#include "spaces/value_check.hpp"

namespace tovrel::value_checks {

inline ValueCheck invalid(const LabelPath& label, std::string message) {
  return ValueCheck::invalid(ValidationError::from_message(label.render(), std::move(message)));
}

inline ValueCheck out_of_bounds(const LabelPath& label, std::string message) {
  return ValueCheck::out_of_bounds(
      ValidationError::from_message(label.render(), std::move(message)));
}

ValueCheck check_value(const SpaceSpec& spec, const ValueTree& value, const LabelPath& label);

ValueCheck check_box_value(const SpaceSpec& spec, const BoxKind& kind, const ValueTree& value,
                           const LabelPath& label);

// The element walk over every dtype through decode_scalar and compare_scalars, without the
// native fast paths; check_box_value agrees with it on every input (tests compare the two).
ValueCheck check_box_value_reference(const SpaceSpec& spec, const BoxKind& kind,
                                     const ValueTree& value, const LabelPath& label);

}  // namespace tovrel::value_checks
