// Structural checks of each space kind, shared by SpaceSpec::validate_at and the
// constructors. Private to the space library.
#pragma once

#include <expected>
#include <string>

#include "spaces/label_path.hpp"
#include "spaces/space_spec.hpp"

namespace tovrel::space_checks {

using CheckResult = std::expected<void, ValidationError>;

inline std::unexpected<ValidationError> failure(const LabelPath& label, std::string message) {
  return std::unexpected(ValidationError::from_message(label.render(), std::move(message)));
}

// Dispatch over the kinds; Dict and Tuple recurse through it.
CheckResult check_spec(const SpaceSpec& spec, const LabelPath& label);

CheckResult check_box(const SpaceSpec& spec, const BoxKind& box, const LabelPath& label);
CheckResult check_discrete(const SpaceSpec& spec, const DiscreteKind& kind, const LabelPath& label);
CheckResult check_multi_binary(const SpaceSpec& spec, const LabelPath& label);
CheckResult check_multi_discrete(const SpaceSpec& spec, const MultiDiscreteKind& kind,
                                 const LabelPath& label);
CheckResult check_text(const SpaceSpec& spec, const TextKind& kind, const LabelPath& label);
CheckResult check_dict(const SpaceSpec& spec, const DictKind& kind, const LabelPath& label);
CheckResult check_tuple(const SpaceSpec& spec, const TupleKind& kind, const LabelPath& label);

}  // namespace tovrel::space_checks
