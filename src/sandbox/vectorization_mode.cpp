/*
 * Maps VectorizationMode to and from its text; parsing is case-sensitive and rejects anything but
 * the two words.
 */
#include "sandbox/vectorization_mode.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::sandbox {

std::string_view vectorization_mode_text(VectorizationMode mode) {
  return mode == VectorizationMode::Async ? "async" : "sync";
}

std::expected<VectorizationMode, SandboxError> parse_vectorization_mode(std::optional<std::string_view> value) {
  if (!value) return VectorizationMode::Sync;
  const std::string_view trimmed = unicode::trim_white_space(*value);
  if (trimmed == "sync") return VectorizationMode::Sync;
  if (trimmed == "async") return VectorizationMode::Async;
  // The message quotes the trimmed text, so " async " is accepted while " Async " fails and is
  // shown as 'Async'.
  return std::unexpected(
      SandboxError::option_error(fmt::format("vectorization_mode must be 'sync' or 'async', got '{}'", trimmed)));
}

}  // namespace tovrel::sandbox
