/*
 * Maps the policy variable's text to a ValidationPolicy and a policy back to its name; any input
 * that is unreadable or not recognised gives Warn.
 */
#include "spaces/validation_policy.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace tovrel {
namespace {

// Only the bytes A–Z in text are folded, so lower must already be lower case; "STRICT" matches
// "strict", while any non-ASCII byte must match exactly.
bool equals_ascii_lower_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

ValidationPolicy parse_validation_policy(std::optional<std::string_view> text) noexcept {
  // UTF-8 validity is checked before trimming, so trim_white_space only ever sees well-formed
  // text.
  if (!text || !unicode::is_valid_utf8(*text)) return ValidationPolicy::Warn;
  const std::string_view trimmed = unicode::trim_white_space(*text);
  if (equals_ascii_lower_case(trimmed, "strict")) return ValidationPolicy::Strict;
  if (equals_ascii_lower_case(trimmed, "off")) return ValidationPolicy::Off;
  return ValidationPolicy::Warn;
}

ValidationPolicy validation_policy_from_env() noexcept {
  // The name is a literal, so its data is NUL-terminated.
  const char* value = std::getenv(validation_policy_variable.data());
  if (value == nullptr) return parse_validation_policy(std::nullopt);
  return parse_validation_policy(std::string_view(value));
}

std::string_view validation_policy_name(ValidationPolicy policy) noexcept {
  switch (policy) {
    case ValidationPolicy::Strict: return "strict";
    case ValidationPolicy::Off: return "off";
    // Warn breaks out to the final return, which also answers any value outside the three
    // enumerators.
    case ValidationPolicy::Warn: break;
  }
  return "warn";
}

}  // namespace tovrel
