// State inputs: bind each roled part to the env state feature of that role, choose the
// rotation conversion, check widths and indices, and size zero fills for optional roles.
#include <fmt/format.h>

#include "adapters/plan/resolve.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {
namespace {

using unicode::quoted;

// A single name is quoted on its own; any other count of names, zero included, goes to
// format_name_list.
std::string encoding_list_text(const std::vector<std::string>& names) {
  if (names.size() == 1) return quoted(names.front());
  return format_name_list(names);
}

// Shows the env side in the encoding-mismatch error: "None" when no encoding is declared,
// otherwise the reference names in their declared order.
std::string preference_text(const std::optional<EncodingPreference>& preference) {
  if (!preference) return "None";
  std::vector<std::string> names;
  for (const EncodingRef& ref : *preference) names.push_back(ref.name);
  return encoding_list_text(names);
}

// Shows the model side in that same error: a custom encoding by its own name, a preference by its
// reference names, "None" when the part declares none.
std::string part_encoding_text(const std::optional<EncodingSpec>& spec) {
  if (!spec) return "None";
  if (const auto* custom = std::get_if<CustomEncoding>(&*spec)) return quoted(custom->name);
  return preference_text(std::get<EncodingPreference>(*spec));
}

// Called only after first_rotation_encoding found nothing in the preference, so every name listed
// here is one the runtime does not recognize.
std::string unrecognized_names(const EncodingPreference& preference) {
  std::vector<std::string> names;
  for (const EncodingRef& ref : preference) names.push_back(ref.name);
  return format_name_list(names);
}

// Turns one state part into a StatePiece or an error message. A role-less part becomes a constant.
// A roled part the env does not offer becomes a constant only when it is optional. Any other part
// slices the env feature of its role, with its rotation conversion chosen, its frame checked, and
// its index and dim checked against the width after conversion. Frame advisories are appended to
// notes.
std::expected<StatePiece, std::string> resolve_part(const StatePart& part, const NodePath& path,
                                                    const StateRoleMap& states, const DroppedRoleMap& dropped,
                                                    std::vector<Advisory>& notes) {
  StatePiece piece;
  // A role-less part needs no env feature: it becomes width copies of fill, and a missing dim
  // gives width 0.
  if (!part.role) {
    // Validated documents give every constant part a dim.
    piece.constant = true;
    piece.fill = part.fill;
    piece.width = part.dim.value_or(0);
    piece.output_width = piece.width;
    return piece;
  }
  const std::string& role = *part.role;
  // This is checked before the role lookup, so an optional custom part is refused even when the
  // env does offer its role.
  const bool custom = part.encoding && std::holds_alternative<CustomEncoding>(*part.encoding);
  if (custom && part.optional) {
    return std::unexpected(fmt::format("state role {}: a custom encoding cannot be optional (its host-side repack has "
                                       "no zero form)",
                                       quoted(role)));
  }
  auto found = states.find(role);
  if (found == states.end()) {
    // A dropped-role error takes precedence. Only when check_dropped_role returns nothing does the
    // optional flag decide between an error and a zero fill.
    if (auto error = check_dropped_role(path, role, dropped)) return std::unexpected(*error);
    if (!part.optional) {
      return std::unexpected(fmt::format("model input {} needs state role {} but the env offers {}",
                                         quoted(path.to_string()), quoted(role), format_key_list(states)));
    }
    // The zero-fill width comes from index (1), else dim, else the value count of the first
    // recognized rotation encoding. For example, a part with index 2 and dim 5 gets width 1.
    std::optional<std::uint32_t> width;
    if (part.index) {
      width = 1;
    } else if (part.dim) {
      width = *part.dim;
    } else if (part.encoding) {
      // std::get is reached only for optional parts, and custom encodings were refused for those
      // above, so the encoding here is always a preference.
      if (auto first = first_rotation_encoding(std::get<EncodingPreference>(*part.encoding))) {
        width = rotation_value_count(*first);
      }
    }
    // This is also reached when the encoding lists only unrecognized names, since
    // first_rotation_encoding then yields nothing.
    if (!width) {
      return std::unexpected(fmt::format("model input {}: optional state role {} needs dim, index, or encoding to "
                                         "size its zero fill",
                                         quoted(path.to_string()), quoted(role)));
    }
    piece.constant = true;
    piece.absent_role = true;
    piece.width = *width;
    piece.output_width = *width;
    // The fill passes through the part's affine. For example, fill 0.5, scale 2 and offset 1 give
    // 2.0; with neither scale nor offset the fill is unchanged.
    piece.fill = part.fill * part.scale.value_or(1.0) + part.offset.value_or(0.0);
    return piece;
  }
  const JoinedState& feature = found->second;

  // The model side is held as a preference list. A custom encoding stands in as a one-entry
  // preference of its base encoding.
  std::optional<EncodingPreference> model_side;
  if (part.encoding) {
    if (const auto* encoding = std::get_if<CustomEncoding>(&*part.encoding)) {
      if (!encoding->from_base) {
        return std::unexpected(fmt::format("state role {}: an observation custom encoding needs from_base", quoted(role)));
      }
      const std::uint32_t base_width = rotation_value_count(encoding->base);
      // A custom part must keep the full base width. Index is refused, and dim is accepted only
      // when it equals the base value count.
      if (part.index || (part.dim && *part.dim != base_width)) {
        return std::unexpected(fmt::format("state role {}: a custom encoding keeps its base width; drop index and set "
                                           "dim to {} or omit it",
                                           quoted(role), base_width));
      }
      model_side = EncodingPreference{EncodingRef{encoding->base, std::string(rotation_encoding_name(encoding->base))}};
    } else {
      model_side = std::get<EncodingPreference>(*part.encoding);
    }
  }
  // Exactly one side declaring a rotation encoding is an error. When neither side declares one, no
  // conversion is set up.
  if (feature.encoding.has_value() != model_side.has_value()) {
    return std::unexpected(fmt::format("state role {}: cannot convert encoding {} to {}; both sides must declare a "
                                       "rotation encoding",
                                       quoted(role), preference_text(feature.encoding), part_encoding_text(part.encoding)));
  }
  // from is the env's first recognized encoding. to is that same encoding if the model lists it
  // anywhere, otherwise the model's first recognized one. For example, env [A, B] and model [C, A]
  // give from A and to A, so nothing is converted.
  if (feature.encoding) {
    const auto from = first_rotation_encoding(*feature.encoding);
    if (!from) {
      return std::unexpected(fmt::format("state role {}: env declares only unrecognized rotation encoding(s) {}; "
                                         "upgrade the runtime to one that recognizes them",
                                         quoted(role), unrecognized_names(*feature.encoding)));
    }
    const auto model_first = first_rotation_encoding(*model_side);
    if (!model_first) {
      return std::unexpected(fmt::format("state role {}: model declares only unrecognized rotation encoding(s) {}; "
                                         "upgrade the runtime to one that recognizes them",
                                         quoted(role), unrecognized_names(*model_side)));
    }
    bool model_has_from = false;
    for (const EncodingRef& ref : *model_side) model_has_from |= ref.encoding == from;
    piece.from_encoding = *from;
    piece.to_encoding = model_has_from ? *from : *model_first;
  }
  // Compares the env feature's frame with the part's frame and may append advisories to notes; any
  // error it returns stops this part.
  auto frame = check_frame_and_reference(FrameCheckKind::Frame, role, feature.frame, part.frame, notes);
  if (!frame) return std::unexpected(frame.error());
  piece.frame = *frame;

  const bool differ = piece.from_encoding && piece.from_encoding != piece.to_encoding;
  // A real conversion reads the feature as from_encoding values. For example, a width-3 feature
  // declared with a 4-value encoding is refused.
  if (differ && feature.width != rotation_value_count(*piece.from_encoding)) {
    return std::unexpected(fmt::format("state role {}: env feature {} declares {} dims but encoding {} has {}",
                                       quoted(role), quoted(feature.path.to_string()), feature.width,
                                       quoted(rotation_encoding_name(*piece.from_encoding)),
                                       rotation_value_count(*piece.from_encoding)));
  }
  // A post_rotate on a rotation also counts as converting, even when from equals to. In that case
  // index and dim are checked against the value count of to_encoding rather than the env width.
  const bool converts = differ || (piece.from_encoding && part.post_rotate);
  std::optional<std::uint32_t> source_width = converts ? std::optional(rotation_value_count(*piece.to_encoding)) : feature.width;
  // When the source width is unknown, index and dim go unchecked here.
  if (source_width) {
    // An index must be below the width and dim must not exceed it. With width 3, index 3 and dim 4
    // are both refused, while index 2 and dim 3 pass.
    if (part.index && *part.index >= *source_width) {
      return std::unexpected(fmt::format("state role {}: index {} is out of range for the width-{} source feature {}",
                                         quoted(role), *part.index, *source_width, quoted(feature.path.to_string())));
    } else if (part.dim && *source_width < *part.dim) {
      return std::unexpected(fmt::format("state role {}: requested {} dims but the source feature {} has width {}",
                                         quoted(role), *part.dim, quoted(feature.path.to_string()), *source_width));
    }
  }
  if (feature.range) piece.source_range = std::pair{feature.range->min, feature.range->max};
  if (part.range) piece.target_range = std::pair{part.range->min, part.range->max};
  piece.scale = part.scale;
  piece.offset = part.offset;
  // The post-rotation literal is parsed once here into a matrix, using its declared encoding.
  if (part.post_rotate) piece.post_rotate = parse_rotation_literal(part.post_rotate->value, part.post_rotate->encoding);
  piece.width = part.dim;
  piece.index = part.index;
  piece.source = feature.path;
  // A feature with an offset is a field of a split layout: the piece reads values [start, start +
  // field_width) of the env feature.
  piece.start = feature.offset;
  if (feature.offset) piece.field_width = feature.width;
  // The output width is 1 for an index, else dim, else the source width, which may itself be
  // unknown.
  if (part.index) {
    piece.output_width = 1;
  } else if (part.dim) {
    piece.output_width = part.dim;
  } else {
    piece.output_width = source_width;
  }
  return piece;
}

}  // namespace

// Resolves the parts in component order and stops at the first error. Advisories appended by
// earlier parts stay in notes.
std::expected<StateInputPlan, std::string> resolve_state(const StateWire& leaf, NodePath path,
                                                         const StateRoleMap& states, const DroppedRoleMap& dropped,
                                                         std::vector<Advisory>& notes) {
  StateInputPlan plan;
  for (const StatePart& part : leaf.components) {
    auto piece = resolve_part(part, path, states, dropped, notes);
    if (!piece) return std::unexpected(piece.error());
    plan.pieces.push_back(std::move(*piece));
  }
  // The total is the sum of the pieces' output widths. It becomes unknown if any piece's width is
  // unknown or the sum overflows uint32; for example, widths 3, 4 and unknown give unknown.
  std::optional<std::uint32_t> width = 0;
  for (const StatePiece& piece : plan.pieces) {
    // __builtin_add_overflow stores the wrapped sum and returns true on overflow; the reset
    // discards that wrapped value.
    if (!piece.output_width || __builtin_add_overflow(*width, *piece.output_width, &*width)) {
      width.reset();
      break;
    }
  }
  plan.path = std::move(path);
  plan.width = width;
  plan.dtype = leaf.dtype;
  plan.reshape = leaf.reshape;
  plan.pad_to = leaf.pad_to;
  plan.as_list = leaf.container == StateContainer::List;
  return plan;
}

}  // namespace tovrel::adapters
