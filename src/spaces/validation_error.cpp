/*
 * Formats a ValidationError as "label: message", or as a debug string with both fields quoted and
 * escaped by fmt's "?" specifier.
 */
#include "spaces/validation_error.hpp"

#include <fmt/format.h>

namespace tovrel {

std::string ValidationError::to_string() const { return fmt::format("{}: {}", label, message); }

std::string ValidationError::to_debug_string() const {
  return fmt::format("ValidationError {{ label: {:?}, message: {:?} }}", label, message);
}

}  // namespace tovrel
