/*
 * Implements the three gates over parsed env tags and model specs: unknown fields, roles and
 * frames. Each public check walks the observation or input tree with walk_tree, which visits
 * leaves depth-first and stops at the first non-empty CheckFailure, then checks the action
 * components by index. Every check takes a context lambda rather than a string, so a message is
 * only built once an offence is found. The role and frame gates return nothing at once under
 * Passthrough or when frames are not required, so a caller can run all three gates
 * unconditionally.
 */
#include "adapters/spec/spec_gates.hpp"

#include "adapters/spec/role_registry.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {

// Only these exact lowercase spellings match; anything else, including "Strict" or " strict",
// yields nullopt.
std::optional<RolePolicy> role_policy_from_name(std::string_view name) noexcept {
  if (name == "passthrough") return RolePolicy::Passthrough;
  if (name == "strict") return RolePolicy::Strict;
  if (name == "forbid") return RolePolicy::Forbid;
  return std::nullopt;
}

// A prefix test only: "x-foo" and "ext.bar" pass, "x_foo" and "extra" do not, and a bare "x-" key
// passes too.
bool is_ignorable_extension_key(std::string_view key) noexcept {
  return key.starts_with("x-") || key.starts_with("ext.");
}

namespace {

// `context()` names the declaration; it is only built for a message.
template <typename Context>
CheckFailure check_extras(const ExtraMap& extra, const Context& context) {
  // Returns on the first key that is not an extension key in the map's iteration order, so at most
  // one offence is reported per map.
  for (const auto& [key, value] : extra) {
    if (is_ignorable_extension_key(key)) continue;
    return context() + " declares unrecognized field " + unicode::quoted(key) +
           "; upgrade the runtime or drop the field (or prefix it `x-` to mark it ignorable)";
  }
  return std::nullopt;
}

std::string feature_context(const NodePath& path) { return "feature " + unicode::quoted(path.to_string()); }

// Adds the position inside a leaf to the feature context, e.g. `feature <quoted path> field[2]`
// for the third split field.
std::string indexed_context(const NodePath& path, std::string_view what, std::size_t index) {
  return feature_context(path) + " " + std::string(what) + "[" + std::to_string(index) + "]";
}

// `side` is "observation" or "model input" in the callers below; the kind name is quoted as the
// document wrote it.
std::string unrecognized_kind(std::string_view side, const NodePath& path, std::string_view kind) {
  return std::string(side) + " " + unicode::quoted(path.to_string()) + " declares unrecognized kind " +
         unicode::quoted(kind) + "; this core cannot build it (upgrade the runtime, or this spec cannot be published here)";
}

// Visits every leaf of a tree with its path; stops at the first failure.
template <typename Node, typename Visit>
CheckFailure walk_tree(const Node& node, const NodePath& path, const Visit& visit) {
  // A node is probed as a leaf, then as a dict; a node that is neither is treated as a tuple.
  if (const auto* leaf = node.leaf()) return visit(*leaf, path);
  if (const auto* dict = node.dict()) {
    for (const auto& [key, child] : *dict) {
      // Each child path extends the parent by key or index, so the message names the exact leaf;
      // the first failing child skips its remaining siblings.
      if (auto failure = walk_tree(child, path.child_key(key), visit)) return failure;
    }
    return std::nullopt;
  }
  const auto& tuple = *node.tuple();
  for (std::size_t i = 0; i < tuple.size(); ++i) {
    if (auto failure = walk_tree(tuple[i], path.child_index(i), visit)) return failure;
  }
  return std::nullopt;
}

template <typename Context>
CheckFailure check_role(std::string_view role, RolePolicy policy, const Context& context) {
  // Passthrough accepts every role; Strict accepts an escaped role without a registry lookup and
  // otherwise needs a blessed one; Forbid accepts only blessed roles, so an escaped role passes
  // Strict but fails Forbid.
  if (policy == RolePolicy::Passthrough) return std::nullopt;
  if (policy == RolePolicy::Strict && is_escaped_role(role)) return std::nullopt;
  if (lookup_blessed_role(role) != nullptr) return std::nullopt;
  // The hint depends on the policy: only Strict offers the `x/` escape as a way out.
  const std::string_view hint =
      policy == RolePolicy::Strict
          ? "use a blessed role, or the `x/` escape namespace for an intentionally non-standard one"
          : "use a blessed role (this gate forbids every unregistered role, including the `x/` escape)";
  return context() + " declares unregistered role " + unicode::quoted(role) + "; " + std::string(hint);
}

// These lists are only quoted in messages; the frame and reference values themselves are not
// compared against them here.
constexpr std::string_view frame_names = "[\"world\", \"robot_base\"]";
constexpr std::string_view reference_names = "[\"current\", \"target\"]";

template <typename Context>
CheckFailure check_frame(std::string_view role, const std::optional<std::string>& frame, const Context& context) {
  // A frame is demanded only for a registered role marked frame_bearing; unregistered or escaped
  // roles pass, and any set frame passes, since only its presence is tested.
  const BlessedRole* entry = lookup_blessed_role(role);
  if (entry == nullptr || !entry->frame_bearing || frame) return std::nullopt;
  return context() + " declares role " + unicode::quoted(role) + " without a frame; this gate requires one of " +
         std::string(frame_names);
}

std::string action_context(std::size_t index) { return "action component[" + std::to_string(index) + "]"; }

// Components without a role are skipped, but the index in the message is still the component's
// position in `components`, skipped ones included.
CheckFailure check_action_roles(const ActionWire& action, RolePolicy policy) {
  for (std::size_t i = 0; i < action.components.size(); ++i) {
    const auto& role = action.components[i].role;
    if (role) {
      if (auto failure = check_role(*role, policy, [&] { return action_context(i); })) return failure;
    }
  }
  return std::nullopt;
}

// The frame check runs before the reference check, so a component missing both is reported for its
// frame.
CheckFailure check_action_frames(const ActionWire& action) {
  for (std::size_t i = 0; i < action.components.size(); ++i) {
    const Actuator& actuator = action.components[i];
    if (!actuator.role) continue;
    if (auto failure = check_frame(*actuator.role, actuator.frame, [&] { return action_context(i); })) return failure;
    const BlessedRole* entry = lookup_blessed_role(*actuator.role);
    // Like frames, a reference is required only for a registered role marked reference_bearing,
    // and only its presence is tested.
    if (entry != nullptr && entry->reference_bearing && !actuator.reference) {
      return action_context(i) + " declares role " + unicode::quoted(*actuator.role) +
             " without a reference; this gate requires one of " + std::string(reference_names);
    }
  }
  return std::nullopt;
}

std::string observation_context(const NodePath& path) { return "observation " + unicode::quoted(path.to_string()); }
std::string input_context(const NodePath& path) { return "model input " + unicode::quoted(path.to_string()); }

}  // namespace

// Image, state and text leaves have their extras checked once; split layouts check each field's
// extras with the field's index in the context.
CheckFailure check_obs_fields(const ObsNode& node, const NodePath& path, bool refuse_unrecognized) {
  return walk_tree(node, path, [&](const ObsLeaf& leaf, const NodePath& at) -> CheckFailure {
    const auto feature = [&] { return feature_context(at); };
    if (const auto* image = std::get_if<ImageTag>(&leaf)) return check_extras(image->extra, feature);
    if (const auto* state = std::get_if<StateTag>(&leaf)) return check_extras(state->extra, feature);
    if (const auto* text = std::get_if<TextTag>(&leaf)) return check_extras(text->extra, feature);
    if (const auto* split = std::get_if<SplitLayoutWire>(&leaf)) {
      for (std::size_t i = 0; i < split->fields.size(); ++i) {
        auto field = [&] { return indexed_context(at, "field", i); };
        if (auto failure = check_extras(split->fields[i].extra, field)) return failure;
      }
      return std::nullopt;
    }
    // Any other alternative is an unrecognized leaf; with `refuse_unrecognized` false it passes
    // here.
    if (!refuse_unrecognized) return std::nullopt;
    // std::get relies on UnrecognizedLeaf being the only alternative left after the cases above.
    return unrecognized_kind("observation", at, std::get<UnrecognizedLeaf>(leaf).kind_name);
  });
}

// Custom leaves' extras are checked here as well. A state leaf checks its own extras before its
// parts, so a stray field on the leaf is reported ahead of one on a part.
CheckFailure check_input_fields(const InputNode& node, const NodePath& path, bool refuse_unrecognized) {
  return walk_tree(node, path, [&](const ModelLeaf& leaf, const NodePath& at) -> CheckFailure {
    const auto feature = [&] { return feature_context(at); };
    if (const auto* image = std::get_if<Image>(&leaf)) return check_extras(image->extra, feature);
    if (const auto* text = std::get_if<Text>(&leaf)) return check_extras(text->extra, feature);
    if (const auto* custom = std::get_if<Custom>(&leaf)) return check_extras(custom->extra, feature);
    if (const auto* state = std::get_if<StateWire>(&leaf)) {
      if (auto failure = check_extras(state->extra, feature)) return failure;
      for (std::size_t i = 0; i < state->components.size(); ++i) {
        auto part = [&] { return indexed_context(at, "part", i); };
        if (auto failure = check_extras(state->components[i].extra, part)) return failure;
      }
      return std::nullopt;
    }
    if (!refuse_unrecognized) return std::nullopt;
    return unrecognized_kind("model input", at, std::get<UnrecognizedInputLeaf>(leaf).kind_name);
  });
}

// The context names the component's index and its role, or "opaque" when it has none.
CheckFailure check_action_fields(const ActionWire& action) {
  for (std::size_t i = 0; i < action.components.size(); ++i) {
    const Actuator& actuator = action.components[i];
    const auto context = [&] {
      return "action component[" + std::to_string(i) + "] (role " +
             unicode::quoted(actuator.role ? std::string_view(*actuator.role) : "opaque") + ")";
    };
    if (auto failure = check_extras(actuator.extra, context)) return failure;
  }
  return std::nullopt;
}

// Unknown kinds are offences at this level. The observation tree is checked from the root path
// before the actions, so an observation offence is reported first.
CheckFailure check_env_tags_fields(const EnvTags& tags) {
  if (auto failure = check_obs_fields(tags.observation, {}, true)) return failure;
  return check_action_fields(tags.action);
}

CheckFailure check_model_spec_fields(const ModelSpec& spec) {
  if (auto failure = check_input_fields(spec.input, {}, true)) return failure;
  return check_action_fields(spec.output);
}

// Roles on split fields are optional and skipped when absent; an offending split field is named
// only by its leaf's path, not by its field index.
CheckFailure check_env_tags_roles(const EnvTags& tags, RolePolicy policy) {
  if (policy == RolePolicy::Passthrough) return std::nullopt;
  auto failure = walk_tree(tags.observation, {}, [&](const ObsLeaf& leaf, const NodePath& at) -> CheckFailure {
    const auto context = [&] { return observation_context(at); };
    if (const auto* image = std::get_if<ImageTag>(&leaf)) return check_role(image->role, policy, context);
    if (const auto* state = std::get_if<StateTag>(&leaf)) return check_role(state->role, policy, context);
    if (const auto* text = std::get_if<TextTag>(&leaf)) return check_role(text->role, policy, context);
    if (const auto* split = std::get_if<SplitLayoutWire>(&leaf)) {
      for (const FieldWire& field : split->fields) {
        if (field.role) {
          if (auto offence = check_role(*field.role, policy, context)) return offence;
        }
      }
    }
    return std::nullopt;
  });
  if (failure) return failure;
  return check_action_roles(tags.action, policy);
}

// Custom and unrecognized leaves carry no role to check; state parts without a role are skipped,
// and the output actions are checked after the whole input tree.
CheckFailure check_model_spec_roles(const ModelSpec& spec, RolePolicy policy) {
  if (policy == RolePolicy::Passthrough) return std::nullopt;
  auto failure = walk_tree(spec.input, {}, [&](const ModelLeaf& leaf, const NodePath& at) -> CheckFailure {
    const auto context = [&] { return input_context(at); };
    if (const auto* image = std::get_if<Image>(&leaf)) return check_role(image->role, policy, context);
    if (const auto* text = std::get_if<Text>(&leaf)) return check_role(text->role, policy, context);
    if (const auto* state = std::get_if<StateWire>(&leaf)) {
      for (const StatePart& part : state->components) {
        if (part.role) {
          if (auto offence = check_role(*part.role, policy, context)) return offence;
        }
      }
    }
    return std::nullopt;
  });
  if (failure) return failure;
  return check_action_roles(spec.output, policy);
}

// Among observations only state tags and split fields are frame-checked; image and text leaves are
// not.
CheckFailure check_env_tags_frames(const EnvTags& tags, bool require_frames) {
  if (!require_frames) return std::nullopt;
  auto failure = walk_tree(tags.observation, {}, [&](const ObsLeaf& leaf, const NodePath& at) -> CheckFailure {
    const auto context = [&] { return observation_context(at); };
    if (const auto* state = std::get_if<StateTag>(&leaf)) return check_frame(state->role, state->frame, context);
    if (const auto* split = std::get_if<SplitLayoutWire>(&leaf)) {
      for (const FieldWire& field : split->fields) {
        if (field.role) {
          if (auto offence = check_frame(*field.role, field.frame, context)) return offence;
        }
      }
    }
    return std::nullopt;
  });
  if (failure) return failure;
  return check_action_frames(tags.action);
}

// Among model inputs only the parts of state leaves are frame-checked, each named by its leaf's
// path; then the output actions get both the frame and the reference check.
CheckFailure check_model_spec_frames(const ModelSpec& spec, bool require_frames) {
  if (!require_frames) return std::nullopt;
  auto failure = walk_tree(spec.input, {}, [&](const ModelLeaf& leaf, const NodePath& at) -> CheckFailure {
    if (const auto* state = std::get_if<StateWire>(&leaf)) {
      for (const StatePart& part : state->components) {
        if (part.role) {
          if (auto offence = check_frame(*part.role, part.frame, [&] { return input_context(at); })) return offence;
        }
      }
    }
    return std::nullopt;
  });
  if (failure) return failure;
  return check_action_frames(spec.output);
}

}  // namespace tovrel::adapters
