// The gates over documents that read successfully: the unknown-field gate (extension keys
// must begin "x-" or "ext.", leaves of an unknown kind cannot be built), the role gate (a
// `RolePolicy` on every declared role) and the frame gate (frame-bearing roles state a
// frame, reference-bearing ones a reference). Each walks the tree (dict keys in byte order,
// tuple items in order), then the action components, and gives the first offence. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/model_spec.hpp"
#include "adapters/spec/node_path.hpp"
#include "adapters/spec/record_checks.hpp"

namespace tovrel::adapters {

enum class RolePolicy : std::uint8_t { Passthrough, Strict, Forbid };
// "passthrough", "strict" or "forbid", exactly.
std::optional<RolePolicy> role_policy_from_name(std::string_view name) noexcept;

// An extension key that the unknown-field gate lets pass.
bool is_ignorable_extension_key(std::string_view key) noexcept;

// `refuse_unrecognized`: whether a leaf of an unknown kind is an offence (resolution lets
// such leaves through and notes them instead).
CheckFailure check_obs_fields(const ObsNode& node, const NodePath& path, bool refuse_unrecognized);
CheckFailure check_input_fields(const InputNode& node, const NodePath& path, bool refuse_unrecognized);
CheckFailure check_action_fields(const ActionWire& action);

CheckFailure check_env_tags_fields(const EnvTags& tags);
CheckFailure check_model_spec_fields(const ModelSpec& spec);
CheckFailure check_env_tags_roles(const EnvTags& tags, RolePolicy policy);
CheckFailure check_model_spec_roles(const ModelSpec& spec, RolePolicy policy);
// Nothing is checked when `require_frames` is false.
CheckFailure check_env_tags_frames(const EnvTags& tags, bool require_frames);
CheckFailure check_model_spec_frames(const ModelSpec& spec, bool require_frames);

}  // namespace tovrel::adapters
