/*
 * Turns spec JSON text into a checked document and back into normal form. parse_document enforces
 * the size limit, runs the side's reader, requires the reader to finish, and puts "invalid <name>"
 * before every message. normalize_spec_json validates the role policy, picks the env or model
 * side, runs the fields, roles and frames checks in that order, stopping at the first failure, and
 * writes the normal form. For a model it can also refuse any custom input found by
 * reject_custom_entrypoints.
 */
#include "adapters/spec/spec_documents.hpp"

#include "base/unicode.hpp"

namespace tovrel::adapters {

namespace {

template <typename Document, typename Read>
std::expected<Document, std::string> parse_document(std::string_view text, std::string_view name, const Read& read) {
  const std::string prefix = "invalid " + std::string(name);
  // The size is checked before any reading, and the message reports both the actual size and the
  // limit.
  if (text.size() > spec_document_limit) {
    return std::unexpected(prefix + ": spec is " + std::to_string(text.size()) + " bytes, over the " +
                           std::to_string(spec_document_limit) + "-byte limit");
  }
  DocumentReader reader(text);
  DocumentResult<Document> document = read(reader);
  if (!document) {
    const DocumentError& error = document.error();
    // A path of "." is the document root, so that message has no "at" part.
    if (error.path == ".") return std::unexpected(prefix + ": " + error.message);
    return std::unexpected(prefix + " at " + error.path + ": " + error.message);
  }
  // Even a document that read successfully fails when the reader cannot finish; that message has
  // the prefix but no path.
  if (auto done = reader.json().finish(); !done) return std::unexpected(prefix + ": " + done.error().message);
  return std::move(*document);
}

}  // namespace

std::expected<EnvTags, std::string> parse_env_tags(std::string_view text) {
  return parse_document<EnvTags>(text, "env tags", [](DocumentReader& reader) { return read_env_tags(reader); });
}

std::expected<ModelSpec, std::string> parse_model_spec(std::string_view text) {
  return parse_document<ModelSpec>(text, "model spec", [](DocumentReader& reader) { return read_model_spec(reader); });
}

// Depth-first over the input tree: dict children in the dict's iteration order, then tuple
// elements in order. The first custom leaf found gives the message. A node that is neither a leaf
// nor a dict is read as a tuple.
CheckFailure reject_custom_entrypoints(const InputNode& input) {
  if (const auto* leaf = input.leaf()) {
    if (const auto* custom = std::get_if<Custom>(leaf)) {
      return "custom input carries an entrypoint (" + unicode::quoted(custom->transform) +
             ") and cannot be published in v1 contract metadata; resolve the spec locally";
    }
    return std::nullopt;
  }
  if (const auto* dict = input.dict()) {
    for (const auto& [key, child] : *dict) {
      if (auto failure = reject_custom_entrypoints(child)) return failure;
    }
    return std::nullopt;
  }
  for (const InputNode& child : *input.tuple()) {
    if (auto failure = reject_custom_entrypoints(child)) return failure;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> normalize_spec_json(std::string_view side, std::string_view text,
                                                            const NormalizeOptions& options) {
  // The policy is validated before the side and before the text is parsed, so an unknown policy
  // fails whatever else is given.
  const auto policy = role_policy_from_name(options.role_policy);
  if (!policy) {
    return std::unexpected("unknown role_policy " + unicode::quoted(options.role_policy) +
                           "; expected \"passthrough\", \"strict\", or \"forbid\"");
  }
  if (side == "env") {
    auto tags = parse_env_tags(text);
    if (!tags) return std::unexpected(std::move(tags.error()));
    CheckFailure failure = check_env_tags_fields(*tags);
    // Each check runs only when the one before it passed, so the message always comes from the
    // first check that fails.
    if (!failure) failure = check_env_tags_roles(*tags, *policy);
    if (!failure) failure = check_env_tags_frames(*tags, options.require_frames);
    if (failure) return std::unexpected("invalid env tags: " + *failure);
    return write_env_tags(*tags);
  }
  if (side == "model") {
    auto spec = parse_model_spec(text);
    if (!spec) return std::unexpected(std::move(spec.error()));
    CheckFailure failure = check_model_spec_fields(*spec);
    if (!failure) failure = check_model_spec_roles(*spec, *policy);
    if (!failure) failure = check_model_spec_frames(*spec, options.require_frames);
    if (failure) return std::unexpected("invalid model spec: " + *failure);
    // Runs only after every other model check has passed, and its message has no "invalid model
    // spec" prefix.
    if (!options.allow_custom) {
      if (auto custom = reject_custom_entrypoints(spec->input)) return std::unexpected(std::move(*custom));
    }
    return write_model_spec(*spec);
  }
  // Reached only after the role policy was accepted; the text is never parsed for an unknown side.
  return std::unexpected("unknown spec side " + unicode::quoted(side) + "; expected \"env\" or \"model\"");
}

}  // namespace tovrel::adapters
