/*
 * Checks environment tags and spaces against a model spec and builds an `AdapterPlan`, or returns
 * the first problem met as a `ResolveError`. `resolve` first validates field sets and joins tags
 * with spaces. It then indexes env images, states and texts by role and walks the model's input
 * leaves in sorted path order, resolving each through `resolve_image`, `resolve_state` or inline
 * text and custom handling. Next it lays out the model's action components with running start
 * offsets and maps each env actuator to a model role through `map_actuator` or to a fill source.
 * Advisories for ad-hoc roles, fallbacks and no-op ranges gather in `plan.dropped`, and both
 * advisory lists are sorted by message before history windows are derived.
 */
#include "adapters/plan/resolve.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tovrel::adapters {
namespace {

using unicode::quoted;

// Depth-first walk that appends one (path, leaf) pair per non-container node. Dict children go in
// key byte order and tuple children in index order, so {b: ..., a: (x, y)} yields a.0, a.1, b.
void collect_input_leaves(const InputNode& node, const NodePath& path,
                          std::vector<std::pair<NodePath, const ModelLeaf*>>& out) {
  if (const auto* dict = node.dict()) {
    // Documents keep dict keys in byte order already; sort anyway so the walk never depends on it.
    std::vector<const std::pair<std::string, InputNode>*> entries;
    for (const auto& entry : *dict) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : entries) collect_input_leaves(entry->second, path.child_key(entry->first), out);
  } else if (const auto* tuple = node.tuple()) {
    // Tuple children keep their position, which becomes an index step in the path.
    for (std::size_t i = 0; i < tuple->size(); ++i) collect_input_leaves((*tuple)[i], path.child_index(i), out);
  } else {
    // A node that is neither dict nor tuple counts as a leaf.
    out.emplace_back(path, node.leaf());
  }
}

// A custom encoding reduces to its base rotation encoding, so later equality and width checks
// treat it as that base. No declared encoding gives nullopt.
std::optional<RotationEncoding> effective_encoding(const std::optional<ActuatorEncoding>& encoding) {
  if (!encoding) return std::nullopt;
  if (const auto* custom = std::get_if<CustomEncoding>(&*encoding)) return custom->base;
  return std::get<RotationEncoding>(*encoding);
}

// Reduces a spec range to its min/max pair so that two ranges compare by bounds only, and two
// absent ranges compare equal.
std::optional<ValueRange> to_pair(const std::optional<SpecRange>& range) {
  if (!range) return std::nullopt;
  return ValueRange{range->min, range->max};
}

std::string optional_encoding_text(const std::optional<RotationEncoding>& encoding) {
  return format_rotation_encoding(encoding);
}

// Validates one role-bearing env actuator against the model actuator with the same role. `start`
// is that component's offset in the flattened model output, and the plan covers [start, start +
// model.dim). Checks run in a fixed order and the first failure is returned; frame and reference
// checks may append to `notes`.
std::expected<ActionComponentPlan, std::string> map_actuator(const Actuator& env, std::uint32_t start,
                                                             const Actuator& model, std::vector<Advisory>& notes) {
  // The caller only passes env actuators that have a role.
  const std::string& role = *env.role;
  const std::string role_text = quoted(role);
  // A blessed role with a fixed shape pins the model width, e.g. a fixed width of 3 rejects a
  // model dim of 4.
  if (const BlessedRole* blessed = lookup_blessed_role(role);
      blessed != nullptr && blessed->shape.kind == RoleShape::Kind::Fixed && blessed->shape.width != model.dim) {
    return std::unexpected(fmt::format("action role {}: model declares {} dims but the role is {}-D by convention",
                                       role_text, model.dim, blessed->shape.width));
  }
  if (model.encoding) {
    if (const auto* custom = std::get_if<CustomEncoding>(&*model.encoding)) {
      // A custom action encoding must name its conversion to the base encoding.
      if (!custom->to_base) {
        return std::unexpected(fmt::format("action role {}: an action custom encoding needs to_base", role_text));
      }
      // A custom encoding keeps its base width, so dim must equal the base's value count.
      if (model.dim != rotation_value_count(custom->base)) {
        return std::unexpected(fmt::format("action role {}: a custom encoding preserves its base width {} but the "
                                           "actuator declares dim {}",
                                           role_text, rotation_value_count(custom->base), model.dim));
      }
    }
  }
  const auto model_encoding = effective_encoding(model.encoding);
  const auto env_encoding = effective_encoding(env.encoding);
  const auto outputs_mismatch = [&] {
    return fmt::format("action role {}: model outputs {} dims but the env expects {}", role_text, model.dim, env.dim);
  };
  // Conversion needs an encoding on both sides; one side alone is refused.
  if (model_encoding.has_value() != env_encoding.has_value()) {
    return std::unexpected(fmt::format("action role {}: cannot convert encoding {} to {}; both sides must declare a "
                                       "rotation encoding",
                                       role_text, optional_encoding_text(model_encoding),
                                       optional_encoding_text(env_encoding)));
  }
  // With no encoding, or the same one on both sides, values pass through and the dims must match
  // exactly. With different encodings each side's dim must equal its own encoding's value count,
  // since the values are converted and the widths may differ.
  if (!model_encoding || *model_encoding == *env_encoding) {
    if (model.dim != env.dim) return std::unexpected(outputs_mismatch());
  } else if (model.dim != rotation_value_count(*model_encoding) || env.dim != rotation_value_count(*env_encoding)) {
    return std::unexpected(fmt::format("action role {}: dims {}->{} do not match encodings {}->{}", role_text,
                                       model.dim, env.dim, quoted(rotation_encoding_name(*model_encoding)),
                                       quoted(rotation_encoding_name(*env_encoding))));
  }
  // Clamping belongs to the env side only.
  if (model.clip) {
    return std::unexpected(fmt::format("action role {}: clip is an env-side clamp; declare it on the env actuator",
                                       role_text));
  }
  // A threshold on either side needs `binary` on at least one side.
  if (!model.binary && !env.binary && (model.threshold || env.threshold)) {
    return std::unexpected(fmt::format("action role {}: threshold requires a binary component (set binary=true)",
                                       role_text));
  }
  // The clip bounds come from the env range, so that range must exist.
  if (env.clip && !env.range) {
    return std::unexpected(fmt::format("action role {}: clip=true clamps to range, but no range is declared",
                                       role_text));
  }
  // Frame is checked before reference; either may add a caution to `notes` or stop the mapping.
  auto frame = check_frame_and_reference(FrameCheckKind::Frame, role, env.frame, model.frame, notes);
  if (!frame) return std::unexpected(frame.error());
  auto reference = check_frame_and_reference(FrameCheckKind::Reference, role, env.reference, model.reference, notes);
  if (!reference) return std::unexpected(reference.error());

  ActionComponentPlan plan;
  plan.role = role;
  plan.model_start = start;
  // Cannot wrap: `resolve` has already checked the running sum of model dims for u32 overflow.
  plan.model_end = start + model.dim;
  // Ranges are kept only when they differ, so equal ranges, or both absent, mean no remap. Model
  // [-1, 1] against env [0, 2] stores both; identical ranges leave both unset.
  if (to_pair(model.range) != to_pair(env.range)) {
    plan.model_range = to_pair(model.range);
    plan.env_range = to_pair(env.range);
  }
  plan.model_scale = model.scale;
  plan.model_threshold = model.threshold;
  plan.model_invert = model.invert;
  plan.env_scale = env.scale;
  plan.env_threshold = env.threshold;
  plan.env_invert = env.invert;
  // Binary if either side declares it.
  plan.binary = model.binary || env.binary;
  // Safe to use the env range here because the clip-without-range case was refused above.
  if (env.clip) plan.clip = to_pair(env.range);
  plan.frame = *frame;
  plan.reference = *reference;
  plan.model_encoding = model_encoding;
  plan.env_encoding = env_encoding;
  return plan;
}

// Stable sort, so advisories with identical messages keep their insertion order.
void sort_by_message(std::vector<Advisory>& notes) {
  std::stable_sort(notes.begin(), notes.end(),
                   [](const Advisory& a, const Advisory& b) { return a.message < b.message; });
}

}  // namespace

// Checks run in a fixed order and `fail` wraps the first problem's message. `trust_entrypoints`
// alone decides whether custom inputs, which name a transform entrypoint, are accepted.
std::expected<AdapterPlan, ResolveError> resolve(const EnvTags& tags, const SpaceView& observation,
                                                 const SpaceView& action, const ModelSpec& spec,
                                                 bool trust_entrypoints) {
  auto fail = [](std::string message) { return std::unexpected(ResolveError{std::move(message)}); };
  // Resolution notes leaves of unknown kinds instead of refusing them.
  if (auto offence = check_obs_fields(tags.observation, {}, false)) return fail(*offence);
  // Env action fields and model output fields share the same check.
  if (auto offence = check_action_fields(tags.action)) return fail(*offence);
  if (auto offence = check_input_fields(spec.input, {}, false)) return fail(*offence);
  if (auto offence = check_action_fields(spec.output)) return fail(*offence);

  // Joins the env tags onto the observation and action spaces; a join failure ends resolution with
  // its message.
  auto joined = join(tags, observation, action);
  if (!joined) return fail(joined.error().message());

  ImageRoleMap cameras;
  StateRoleMap states;
  std::map<std::string, NodePath, std::less<>> texts;
  // Images, states and texts are indexed in three separate passes. A duplicate image role is
  // therefore reported before any duplicate state role, whatever the leaf order.
  for (const JoinedLeaf& leaf : joined->leaves) {
    if (const auto* image = std::get_if<JoinedImage>(&leaf)) {
      if (!cameras.emplace(image->role, *image).second) return fail(fmt::format("duplicate env image role {}", quoted(image->role)));
    }
  }
  for (const JoinedLeaf& leaf : joined->leaves) {
    if (const auto* state = std::get_if<JoinedState>(&leaf)) {
      if (!states.emplace(state->role, *state).second) return fail(fmt::format("duplicate env state role {}", quoted(state->role)));
    }
  }
  for (const JoinedLeaf& leaf : joined->leaves) {
    if (const auto* text = std::get_if<JoinedText>(&leaf)) {
      if (!texts.emplace(text->role, text->path).second) return fail(fmt::format("duplicate env text role {}", quoted(text->role)));
    }
  }
  DroppedRoleMap dropped_roles;
  // Only unrecognized features with a role are indexed; if one role repeats, the last kind name
  // wins.
  for (const UnrecognizedFeature& feature : joined->unrecognized) {
    if (feature.role) dropped_roles[*feature.role] = feature.kind_name;
  }

  std::vector<std::pair<NodePath, const ModelLeaf*>> leaves;
  collect_input_leaves(spec.input, NodePath(), leaves);
  AdapterPlan plan;
  // Plan notes start with the join's advisories; state and action resolution append to them.
  plan.notes = joined->advisories;
  // Model roles with no env counterpart; the set removes duplicates and keeps them in sorted order
  // for the advisory.
  std::set<std::string> ad_hoc;
  for (auto& [path, leaf] : leaves) {
    if (const auto* image = std::get_if<Image>(leaf)) {
      // Recorded before resolving, so an image later bound by fallback or zero-filled still counts
      // as ad hoc.
      if (!cameras.contains(image->role)) ad_hoc.insert(image->role);
      auto resolved = resolve_image(*image, path, cameras, dropped_roles);
      if (!resolved) return fail(resolved.error());
      plan.inputs.emplace_back(std::move(*resolved));
    } else if (const auto* state = std::get_if<StateWire>(leaf)) {
      for (const StatePart& part : state->components) {
        // Only role-bearing parts that the env lacks are recorded.
        if (part.role && !states.contains(*part.role)) ad_hoc.insert(*part.role);
      }
      auto resolved = resolve_state(*state, path, states, dropped_roles, plan.notes);
      if (!resolved) return fail(resolved.error());
      plan.inputs.emplace_back(std::move(*resolved));
    } else if (const auto* text = std::get_if<Text>(leaf)) {
      // Starts unbound; `env_path` is set only when the env offers the text role.
      TextInputPlan resolved{path, std::nullopt, text->fill, text->container == TextContainer::List};
      auto found = texts.find(text->role);
      if (found != texts.end()) {
        resolved.env_path = found->second;
      } else {
        ad_hoc.insert(text->role);
        // An env feature with this role that was dropped as unrecognized is reported ahead of the
        // fill check.
        if (auto error = check_dropped_role(path, text->role, dropped_roles)) return fail(*error);
        // A missing text role is acceptable only with a fill; otherwise the error lists the roles
        // the env does offer.
        if (!text->fill) {
          return fail(fmt::format("model input {} needs text role {} but the env offers {} and no fill is set",
                                  quoted(path.to_string()), quoted(text->role), format_key_list(texts)));
        }
      }
      plan.inputs.emplace_back(std::move(resolved));
    } else if (const auto* custom = std::get_if<Custom>(leaf)) {
      // Custom inputs are refused unless the caller opts in.
      if (!trust_entrypoints) {
        return fail(fmt::format("custom input {} references entrypoint {}; pass resolve(..., trust_entrypoints=True) "
                                "to allow importing it",
                                quoted(path.to_string()), quoted(custom->transform)));
      }
      plan.inputs.emplace_back(CustomInputPlan{path, path.to_string(), custom->transform});
    } else {
      // Any remaining leaf is of an unrecognized kind and stops resolution.
      const auto& unknown = std::get<UnrecognizedInputLeaf>(*leaf);
      return fail(fmt::format("model input {} is of unrecognized kind {}; upgrade the runtime",
                              quoted(path.to_string()), quoted(unknown.kind_name)));
    }
  }

  for (const UnrecognizedFeature& feature : joined->unrecognized) {
    plan.dropped.push_back({fmt::format("env feature {} (role {}): unrecognized kind {}; ignored (no model input "
                                        "requires it)",
                                        quoted(feature.path.to_string()), quoted(feature.role.value_or("<none>")),
                                        quoted(feature.kind_name)),
                            AdvisorySeverity::Info});
  }

  // An output-level clip on the model spec is refused outright.
  if (spec.output.clip) return fail("clip is an env-side actuator clamp; the model action declaration must leave it unset");
  std::map<std::string, std::pair<std::uint32_t, const Actuator*>, std::less<>> model_roles;
  // Running offset into the flattened model output. For dims 3, 4 and 1 the starts are 0, 3 and 7,
  // and `model_dims` is 8. Role-less components still advance it.
  std::uint32_t position = 0;
  for (const Actuator& component : spec.output.components) {
    if (component.role) {
      if (model_roles.contains(*component.role)) {
        return fail(fmt::format("duplicate model action role {}", quoted(*component.role)));
      }
      model_roles.emplace(*component.role, std::pair{position, &component});
    }
    // Compiler builtin that reports wrap-around; the sum fails instead of wrapping.
    if (__builtin_add_overflow(position, component.dim, &position)) return fail("model action component dims overflow u32");
  }
  plan.action.model_dims = position;
  plan.action.clip = to_pair(joined->clip);

  std::set<std::string> env_roles;
  // Action components follow env actuator order, not model order.
  for (const Actuator& actuator : joined->actuators) {
    // A role-less env actuator becomes a fill source of its own width and takes nothing from the
    // model.
    if (!actuator.role) {
      ActionComponentPlan fill;
      fill.fill_source = true;
      fill.dim = actuator.dim;
      fill.fill = actuator.fill;
      plan.action.components.push_back(std::move(fill));
      continue;
    }
    const std::string& role = *actuator.role;
    // The insert result detects a role that repeats on the env side.
    if (!env_roles.insert(role).second) return fail(fmt::format("duplicate env action role {}", quoted(role)));
    auto found = model_roles.find(role);
    if (found == model_roles.end()) {
      // A role the model lacks is refused unless the env actuator is optional; an optional one
      // becomes a fill source that keeps its role.
      if (!actuator.optional) {
        return fail(fmt::format("env action needs role {} but the model only outputs {}", quoted(role),
                                format_key_list(model_roles)));
      }
      ActionComponentPlan fill;
      fill.fill_source = true;
      fill.role = role;
      fill.dim = actuator.dim;
      fill.fill = actuator.fill;
      plan.action.components.push_back(std::move(fill));
      continue;
    }
    auto mapped = map_actuator(actuator, found->second.first, *found->second.second, plan.notes);
    if (!mapped) return fail(mapped.error());
    plan.action.components.push_back(std::move(*mapped));
  }

  // Model roles no env actuator asks for are noted as ad hoc; those outputs do not appear in the
  // plan's components.
  for (const Actuator& component : spec.output.components) {
    if (component.role && !env_roles.contains(*component.role)) ad_hoc.insert(*component.role);
  }
  advise_ad_hoc_roles(ad_hoc, plan.dropped);

  // Second pass over the resolved inputs to add advisories about image fallbacks and state ranges.
  for (const ObservationInputPlan& input : plan.inputs) {
    if (const auto* image = std::get_if<ImageInputPlan>(&input)) {
      // Set by `resolve_image` when the input was bound to the env's only camera under another
      // role.
      if (image->role_fallback) {
        plan.dropped.push_back(
            {fmt::format("model input {}: no env camera has role {}; bound to the env's                  only camera "
                         "({}) instead -- declare the matching role on one                  side to silence this",
                         quoted(image->path.to_string()), quoted(image->role_fallback->first),
                         quoted(image->role_fallback->second)),
             AdvisorySeverity::Caution});
      }
    } else if (const auto* state = std::get_if<StateInputPlan>(&input)) {
      bool unbounded_range = false;
      bool range_and_affine = false;
      for (const StatePiece& piece : state->pieces) {
        // Constant pieces have no env source, so their ranges are not considered.
        if (piece.constant) continue;
        // A target range without a source range remaps nothing.
        unbounded_range |= piece.target_range && !piece.source_range;
        range_and_affine |= piece.target_range && (piece.scale || piece.offset);
      }
      const std::string label = quoted(state->path.to_string());
      if (unbounded_range) {
        plan.dropped.push_back({fmt::format("model input {}: a state range is set but the env feature is unbounded, so "
                                            "the range is a no-op (it remaps an env range, it does not clamp)",
                                            label),
                                AdvisorySeverity::Info});
      }
      if (range_and_affine) {
        plan.dropped.push_back({fmt::format("model input {}: a state part sets both range and scale/offset; the range "
                                            "map runs first and the affine applies to its result",
                                            label),
                                AdvisorySeverity::Info});
      }
    }
  }
  // Fill sources are skipped. Because ranges are stored only when they differ, a model range
  // without an env range means the env side is unbounded.
  for (const ActionComponentPlan& component : plan.action.components) {
    if (!component.fill_source && component.model_range && !component.env_range) {
      plan.dropped.push_back({fmt::format("model action (role {}): a range is set but the env actuator is unbounded, "
                                          "so the range is a no-op (it remaps into an env range, it does not clamp)",
                                          quoted(component.role.value_or("?"))),
                              AdvisorySeverity::Info});
    }
  }
  // Sorting by message makes advisory order independent of the walk order.
  sort_by_message(plan.dropped);
  sort_by_message(plan.notes);
  // Index `i` is the image's position in `plan.inputs`, which follows the sorted leaf order.
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    if (const auto* image = std::get_if<ImageInputPlan>(&plan.inputs[i])) {
      if (auto window = frame_window_of(*image, i)) plan.history_windows.push_back(std::move(*window));
    }
  }
  return plan;
}

}  // namespace tovrel::adapters
