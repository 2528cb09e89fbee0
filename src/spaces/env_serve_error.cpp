/*
 * Renders an EnvServeError as text: to_string prefixes the message with a lowercase kind label,
 * and to_debug_string writes the kind name followed by the quoted message.
 */
#include "spaces/env_serve_error.hpp"

#include <fmt/format.h>

namespace tovrel {

std::string EnvServeError::to_string() const {
  switch (kind_) {
    case Kind::InvalidSpace:
      return "invalid space: " + message_;
    case Kind::InvalidValue:
      return "invalid value: " + message_;
    case Kind::RuntimeError:
      return "runtime error: " + message_;
  }
  // Reached only for a kind outside the three enumerators.
  return message_;
}

std::string EnvServeError::to_debug_string() const {
  const char* name = kind_ == Kind::InvalidSpace   ? "InvalidSpace"
                     : kind_ == Kind::InvalidValue ? "InvalidValue"
                                                   : "RuntimeError";
  return fmt::format("{}(\"{}\")", name, message_);
}

}  // namespace tovrel
