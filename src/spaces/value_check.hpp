// Whether a ValueTree belongs to a SpaceSpec, with two grades of problem: Invalid (the wrong
// form: kind, shape, dtype, length, keys, an integer outside a Discrete range, a NaN element)
// and OutOfBounds (the right form outside the declared bounds), which a ValidationPolicy may
// downgrade. Pure functions, any thread; linear in the value's size, and a passing check
// allocates nothing beyond a copy of a strided tensor's elements.
#pragma once

#include <optional>
#include <string_view>

#include "spaces/space_spec.hpp"
#include "spaces/validation_error.hpp"
#include "spaces/validation_policy.hpp"
#include "spaces/value_tree.hpp"

namespace tovrel {

struct ValueCheck {
  enum class Kind : unsigned char { Valid, Invalid, OutOfBounds };

  Kind kind = Kind::Valid;
  std::optional<ValidationError> error;  // set unless Valid

  static ValueCheck valid() { return {}; }
  static ValueCheck invalid(ValidationError error) { return {Kind::Invalid, std::move(error)}; }
  static ValueCheck out_of_bounds(ValidationError error) {
    return {Kind::OutOfBounds, std::move(error)};
  }

  bool is_valid() const noexcept { return kind == Kind::Valid; }
};

struct PolicyVerdict {
  enum class Kind : unsigned char { Accept, Warn, Reject };

  Kind kind = Kind::Accept;
  std::optional<ValidationError> error;  // set unless Accept
};

// The recursive check; `label` names the value ("$" at the root). Dict children are checked
// as "{label}.{key}", Tuple children as "{label}[{index}]". The SpaceSpec is expected to be valid;
// an invalid one gives some outcome, never a crash or an out-of-bounds read.
ValueCheck check_value_at(const SpaceSpec& spec, const ValueTree& value, std::string_view label);

// check_value_at with the label "$".
ValueCheck check_value(const SpaceSpec& spec, const ValueTree& value);

// None when the value is valid; the error of either grade of problem otherwise.
std::optional<ValidationError> find_value_error(const SpaceSpec& spec, const ValueTree& value);

// Valid -> Accept; Invalid -> Reject under every policy; OutOfBounds -> Warn under Warn,
// Reject under Strict, Accept under Off.
PolicyVerdict check_value_with_policy(ValidationPolicy policy, const SpaceSpec& spec,
                                      const ValueTree& value);

}  // namespace tovrel
