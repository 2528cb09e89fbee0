// How strictly values are checked against their spaces, read from TOVREL_VALIDATION_POLICY:
// Warn (the default) lets an out-of-bounds value through with a warning, Strict rejects it,
// Off accepts it; a value of the wrong form is rejected under all three. Pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace tovrel {

enum class ValidationPolicy : unsigned char { Warn, Strict, Off };

inline constexpr std::string_view validation_policy_variable = "TOVREL_VALIDATION_POLICY";

// The policy a variable's text names: trimmed of Unicode white space and compared in ASCII
// lower case, "strict" gives Strict and "off" gives Off; absent, empty, not valid UTF-8 or
// anything else gives Warn.
ValidationPolicy parse_validation_policy(std::optional<std::string_view> text) noexcept;

// parse_validation_policy of TOVREL_VALIDATION_POLICY as the process environment holds it now.
// Reads the environment: call it where the policy is fixed (an endpoint's construction), not
// per value.
ValidationPolicy validation_policy_from_env() noexcept;

// "warn", "strict" or "off".
std::string_view validation_policy_name(ValidationPolicy policy) noexcept;

}  // namespace tovrel
