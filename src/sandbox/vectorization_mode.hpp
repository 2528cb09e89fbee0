// How a sandbox runs several copies of its environment: synchronously or asynchronously.
// Parsed from the start option's text; pure, any thread.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "sandbox/sandbox_error.hpp"

namespace tovrel::sandbox {

enum class VectorizationMode { Sync, Async };

std::string_view vectorization_mode_text(VectorizationMode mode);  // "sync", "async"

// Absent means "sync"; otherwise "sync" or "async" exactly, after trimming white space.
// Anything else fails with kind InvalidOption.
std::expected<VectorizationMode, SandboxError> parse_vectorization_mode(std::optional<std::string_view> value);

}  // namespace tovrel::sandbox
