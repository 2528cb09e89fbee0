// The entry points that take a document's JSON text: size limit (4194304 bytes), reading
// with the nesting limit, refusal of anything but whitespace after the document, and the
// message framed with the document's name and the position of the failure
// ("invalid model spec at input: ..."). Normalisation runs the gates and writes the normal
// form. Every failure is one message, which the Python layer raises as ValueError. Pure.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/model_spec.hpp"
#include "adapters/spec/spec_gates.hpp"

namespace tovrel::adapters {

inline constexpr std::size_t spec_document_limit = 4194304;

inline constexpr std::string_view env_metadata_key = "tovrel.adapters.v1.env_tags";
inline constexpr std::string_view env_branch_metadata_key = "tovrel.adapters.v1.env_branch";
inline constexpr std::string_view model_metadata_key = "tovrel.adapters.v1.model_spec";
inline constexpr std::string_view env_reset_options_key = "tovrel.env.v1.reset_options";

std::expected<EnvTags, std::string> parse_env_tags(std::string_view text);
std::expected<ModelSpec, std::string> parse_model_spec(std::string_view text);

// The first custom input in tree order, refused: it names an entrypoint that cannot be
// published in contract metadata.
CheckFailure reject_custom_entrypoints(const InputNode& input);

struct NormalizeOptions {
  bool allow_custom = false;
  std::string_view role_policy = "passthrough";
  bool require_frames = false;
};

// side "env" or "model": read, gate, write the normal form.
std::expected<std::string, std::string> normalize_spec_json(std::string_view side, std::string_view text,
                                                            const NormalizeOptions& options);

}  // namespace tovrel::adapters
