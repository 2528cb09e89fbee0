/*
 * Checks an environment's observation and action tags against the spaces they describe, and binds
 * each tagged feature and actuator to the place its values lie. Joiner walks the tag tree and the
 * SpaceView tree in step, appending joined leaves to its result and stopping at the first
 * JoinError. join then checks the actuators against the action Box. Only after both succeed does
 * it scan the result for layout hints and unregistered roles. Every width comes from space_width,
 * and every range check goes through join_bounds and its relative-tolerance comparison.
 */
#include "adapters/join/join.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "base/checked.hpp"
#include "base/float_text.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {

namespace {

using Kind = JoinError::Kind;
using unicode::quoted;

// Formats a range as "(min, max)" for error messages, with each bound rendered by format_debug.
std::string pair_text(const SpecRange& range) {
  std::string out = "(";
  out += format_debug(range.min);
  out += ", ";
  out += format_debug(range.max);
  out += ')';
  return out;
}

// Clamps a 64-bit count to the 32-bit widths the tags use: a shape such as {65536, 65536} counts
// 2^32 elements and becomes 4294967295.
std::uint32_t saturate_u32(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

// Multiplies the dims. A dim below 1 makes the count 0, no dims give 1, and a product that
// checked_mul refuses pins at the 64-bit maximum. Example: {3, 4} gives 12 and {2, -1} gives 0.
std::uint64_t element_count(const std::vector<std::int64_t>& shape) {
  std::uint64_t product = 1;
  for (std::int64_t dim : shape) {
    const std::uint64_t factor = dim < 1 ? 0 : static_cast<std::uint64_t>(dim);
    product = checked_mul(product, factor).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  return product;
}

// One bound over elements [offset, offset + length): the single value of a uniform bound,
// or the value every element in the window shares.
std::optional<double> window_bound(const std::vector<double>& bound, std::uint64_t offset, std::uint64_t length) {
  // A one-element bound is the uniform case and applies to any window, even an empty one or one
  // past the end. An elementwise bound must cover the whole window.
  if (bound.size() == 1) return bound.front();
  if (length < 1 || bound.empty()) return std::nullopt;
  const auto end = checked_add(offset, length);
  if (!end || *end > bound.size()) return std::nullopt;
  const double first = bound[offset];
  // Every element must equal the first exactly. An elementwise low of {0, 0, -1} over the window
  // [0, 3) gives nothing, and the caller then keeps the declared range.
  for (std::uint64_t i = offset; i < *end; ++i) {
    if (!(bound[i] == first)) return std::nullopt;  // a NaN never equals anything
  }
  return first;
}

// Uses a relative tolerance scaled by the larger magnitude, with a floor of 1. So 0 and 1e-7
// agree, and 1000 against 1000.0005 agrees because the allowance there is 1e-3.
bool agrees(double space, double declared) {
  return std::fabs(space - declared) <= 1e-6 * std::max({1.0, std::fabs(space), std::fabs(declared)});
}

// The outcome of join_bounds: `range` is what the joined feature carries. A set `space_bounds`
// means the declared range and the space's bounds disagree, and every caller turns that into
// RangeDisagreesWithBounds.
struct BoundsJoin {
  std::optional<SpecRange> range;
  std::optional<SpecRange> space_bounds;  // set on disagreement, with `range` the declared one
};

BoundsJoin join_bounds(const SpaceView& view, std::uint64_t offset, std::uint64_t length,
                       const std::optional<SpecRange>& declared) {
  // Without both bounds, or with either one not uniform over the window or not finite, the
  // declared range (possibly none) stands unchecked.
  if (!view.low || !view.high) return {declared, std::nullopt};
  const auto lo = window_bound(*view.low, offset, length);
  const auto hi = window_bound(*view.high, offset, length);
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) return {declared, std::nullopt};
  const SpecRange bounds{*lo, *hi};
  // With nothing declared, the finite space bounds fill in the range.
  if (!declared) return {bounds, std::nullopt};
  if (agrees(*lo, declared->min) && agrees(*hi, declared->max)) return {declared, std::nullopt};
  return {declared, bounds};
}

JoinError range_disagreement(std::string_view key, const SpecRange& declared, const SpecRange& bounds) {
  return JoinError(Kind::RangeDisagreesWithBounds, quoted(key) + " tag range " + pair_text(declared) +
                                                       " disagrees with the space's finite bounds " +
                                                       pair_text(bounds));
}

JoinError kind_mismatch(const NodePath& path, std::string_view expected, const SpaceView& view) {
  return JoinError(Kind::KindMismatch, "observation " + quoted(path.to_string()) + " is tagged as " +
                                           std::string(expected) + " but the space is " +
                                           describe_space_kind(view.kind, view.shape.size()));
}

// These are the kinds a state or split layout may sit on; Text, Dict, Tuple and Missing are
// refused as kind mismatches.
bool is_numeric(SpaceViewKind kind) {
  return kind == SpaceViewKind::Box || kind == SpaceViewKind::Discrete || kind == SpaceViewKind::MultiBinary ||
         kind == SpaceViewKind::MultiDiscrete;
}

// The width of the first of the six rotation encodings the preference names, when it
// differs from `width`.
std::optional<JoinError> state_encoding_width(const NodePath& path, const std::optional<EncodingPreference>& encoding,
                                              std::uint32_t width) {
  // Only a preference that names a rotation encoding is checked. Its rotation_value_count must
  // equal the width, so a count of 4 against a width of 3 fails.
  if (!encoding) return std::nullopt;
  const auto rotation = first_rotation_encoding(*encoding);
  if (!rotation || rotation_value_count(*rotation) == width) return std::nullopt;
  return JoinError(Kind::StateEncodingWidth,
                   "state " + quoted(path.to_string()) + " declares encoding " +
                       std::string(rotation_encoding_name(*rotation)) + " (" +
                       std::to_string(rotation_value_count(*rotation)) + " dims) but the space width is " +
                       std::to_string(width));
}

// Walks the observation tags against the observation space and appends to `result` in walk order.
// The first failure that walk returns aborts the whole join, leaving `result` partly filled.
class Joiner {
 public:
  std::optional<JoinError> walk(const ObsNode& node, const SpaceView& view, const NodePath& path) {
    // A dict of tags needs a Dict space. Its keys are visited in the tags' own order, and each is
    // found by linear search among the space's keys, so the tags may name a subset of the space's
    // keys in any order.
    if (const auto* dict = node.dict()) {
      if (view.kind != SpaceViewKind::Dict) return kind_mismatch(path, "a Dict space", view);
      for (const auto& [key, child] : *dict) {
        const NodePath child_path = path.child_key(key);
        std::size_t index = 0;
        while (index < view.keys.size() && view.keys[index] != key) ++index;
        // Also guards a Dict view that has fewer children than keys, so that children[index] stays
        // in range.
        if (index == view.keys.size() || index >= view.children.size()) {
          return JoinError(Kind::UnresolvedObservationKey,
                           "observation key " + quoted(child_path.to_string()) +
                               " does not resolve to a leaf of the observation space");
        }
        if (auto failure = walk(child, view.children[index], child_path)) return failure;
      }
      return std::nullopt;
    }
    if (const auto* tuple = node.tuple()) {
      if (view.kind != SpaceViewKind::Tuple) return kind_mismatch(path, "a Tuple space", view);
      // Tuples must match item for item; each child path takes the item's position as an index
      // step.
      if (tuple->size() != view.children.size()) {
        return JoinError(Kind::TupleArity, "observation tuple at " + quoted(path.to_string()) + " declares " +
                                               std::to_string(tuple->size()) + " item(s) but the space has " +
                                               std::to_string(view.children.size()));
      }
      for (std::size_t i = 0; i < tuple->size(); ++i) {
        if (auto failure = walk((*tuple)[i], view.children[i], path.child_index(i))) return failure;
      }
      return std::nullopt;
    }
    return join_leaf(*node.leaf(), view, path);
  }

  JoinedTags result;

 private:
  std::optional<JoinError> join_leaf(const ObsLeaf& leaf, const SpaceView& view, const NodePath& path) {
    // Unrecognized leaves are kept for the caller without any check against the space.
    if (const auto* unrecognized = std::get_if<UnrecognizedLeaf>(&leaf)) {
      result.unrecognized.push_back({path, unrecognized->kind_name, unrecognized->role});
      return std::nullopt;
    }
    if (const auto* image = std::get_if<ImageTag>(&leaf)) return join_image(*image, view, path);
    if (const auto* text = std::get_if<TextTag>(&leaf)) {
      if (view.kind != SpaceViewKind::Text) return kind_mismatch(path, "a text space", view);
      result.leaves.emplace_back(JoinedText{path, text->role});
      return std::nullopt;
    }
    // Every leaf past image and text is state-like and needs a numeric space. Its width is the
    // element count of the space's shape, so a Box of shape {2, 3} has width 6.
    if (!is_numeric(view.kind)) return kind_mismatch(path, "a numeric state", view);
    const std::uint32_t width = space_width(view.shape);
    // A whole state is checked in this order: encoding width, then blessed role width, then range
    // against the bounds over elements [0, width). Its offset stays unset, which marks it as not a
    // split field.
    if (const auto* state = std::get_if<StateTag>(&leaf)) {
      if (auto failure = state_encoding_width(path, state->encoding, width)) return failure;
      if (auto failure = check_role_width(state->role, width, path.to_string())) return failure;
      const BoundsJoin bounds = join_bounds(view, 0, width, state->range);
      if (bounds.space_bounds) return range_disagreement(path.to_string(), *bounds.range, *bounds.space_bounds);
      result.leaves.emplace_back(JoinedState{path, state->role, bounds.range, state->encoding, state->frame,
                                             std::nullopt, width});
      return std::nullopt;
    }
    // Any leaf that is none of the above is read as a split layout over the same width.
    return join_split(std::get<SplitLayoutWire>(leaf), view, path, width);
  }

  std::optional<JoinError> join_image(const ImageTag& image, const SpaceView& view, const NodePath& path) {
    // An image needs a rank-3 Box. HWC reads the shape as height, width, channels; any other
    // layout reads channels first. Example: HWC {64, 48, 3} gives height 64, width 48 and 3
    // channels.
    if (view.kind != SpaceViewKind::Box || view.shape.size() != 3) {
      return kind_mismatch(path, "an image (3-D Box)", view);
    }
    // Dims that are negative or too large for 32 bits become 0 rather than wrapping.
    auto dim32 = [](std::int64_t dim) -> std::uint32_t {
      return dim < 0 || dim > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(dim);
    };
    JoinedImage joined{path, image.role, 0, 0, 0, image.layout, image.upside_down, std::nullopt};
    if (image.layout == ImageLayout::Hwc) {
      joined.height = dim32(view.shape[0]);
      joined.width = dim32(view.shape[1]);
      joined.channels = dim32(view.shape[2]);
    } else {
      joined.channels = dim32(view.shape[0]);
      joined.height = dim32(view.shape[1]);
      joined.width = dim32(view.shape[2]);
    }
    // Images declare no range, so this never disagrees. Bounds are kept only when they are uniform
    // and finite over every element.
    const BoundsJoin bounds = join_bounds(view, 0, element_count(view.shape), std::nullopt);
    joined.bounds = bounds.range;
    joined.shape = view.shape;
    joined.dtype = view.dtype;
    result.leaves.emplace_back(std::move(joined));
    return std::nullopt;
  }

  std::optional<JoinError> join_split(const SplitLayoutWire& split, const SpaceView& view, const NodePath& path,
                                      std::uint32_t width) {
    // First pass: the field dims must sum, without overflow, to exactly the state width. That
    // check also keeps `offset` in the second pass from overflowing.
    std::uint32_t sum = 0;
    for (const FieldWire& field : split.fields) {
      const auto next = checked_add(sum, field.dim);
      if (!next) {
        return JoinError(Kind::LayoutDimsOverflow,
                         "state layout for " + quoted(path.to_string()) + " declares dims that overflow u32");
      }
      sum = *next;
    }
    if (sum != width) {
      return JoinError(Kind::LayoutSumMismatch, "state layout for " + quoted(path.to_string()) + " sums to " +
                                                    std::to_string(sum) + " dims but the space width is " +
                                                    std::to_string(width));
    }
    std::set<std::string_view> roles;
    std::uint32_t offset = 0;
    // Second pass: each field starts where the previous one ended, so dims 3, 4, 2 on width 9
    // start at 0, 3 and 7. Role-less fields still advance the offset but are not recorded.
    for (const FieldWire& field : split.fields) {
      const std::uint32_t start = offset;
      offset += field.dim;
      if (!field.role) continue;
      if (auto failure = state_encoding_width(path, field.encoding, field.dim)) return failure;
      if (auto failure = check_role_width(*field.role, field.dim, path.to_string())) return failure;
      // Roles must be unique within one layout. The set holds views into split.fields, which
      // outlive this loop.
      if (!roles.insert(*field.role).second) {
        return JoinError(Kind::LayoutDuplicateRole, "state layout for " + quoted(path.to_string()) +
                                                        " declares role " + quoted(*field.role) + " more than once");
      }
      const BoundsJoin bounds = join_bounds(view, start, field.dim, field.range);
      if (bounds.space_bounds) return range_disagreement(path.to_string(), *bounds.range, *bounds.space_bounds);
      result.leaves.emplace_back(
          JoinedState{path, *field.role, bounds.range, field.encoding, field.frame, start, field.dim});
    }
    return std::nullopt;
  }
};

// Requires a Box action space of any rank whose element count equals the sum of the actuator dims.
// Actuators lie back to back over its elements in declaration order.
std::optional<JoinError> join_actions(const ActionWire& action, const SpaceView& view, JoinedTags& result) {
  if (view.kind != SpaceViewKind::Box) {
    return JoinError(Kind::ActionSpaceNotBox, "the action space must be a flat Box but it is " +
                                                  describe_space_kind(view.kind, view.shape.size()));
  }
  const std::uint32_t width = space_width(view.shape);
  std::uint32_t sum = 0;
  for (const Actuator& actuator : action.components) {
    const auto next = checked_add(sum, actuator.dim);
    if (!next) return JoinError(Kind::ActionDimsOverflow, "action component dims overflow u32");
    sum = *next;
  }
  if (sum != width) {
    return JoinError(Kind::ActionDimsMismatch, "action component dims sum to " + std::to_string(sum) +
                                                   " but the action space width is " + std::to_string(width));
  }
  std::uint32_t offset = 0;
  for (const Actuator& actuator : action.components) {
    const std::uint32_t start = offset;
    offset += actuator.dim;
    // Each actuator is copied into the result. Only a roled one is checked and has its range
    // replaced by the joined range; a role-less actuator keeps its declared range, unchecked
    // against the space.
    Actuator joined = actuator;
    if (actuator.role) {
      const std::string& role = *actuator.role;
      // A custom encoding is checked by the width of its base rotation encoding.
      if (actuator.encoding) {
        const RotationEncoding encoding = std::holds_alternative<RotationEncoding>(*actuator.encoding)
                                              ? std::get<RotationEncoding>(*actuator.encoding)
                                              : std::get<CustomEncoding>(*actuator.encoding).base;
        if (rotation_value_count(encoding) != actuator.dim) {
          return JoinError(Kind::ActuatorEncodingWidth,
                           "action component " + quoted(role) + " declares encoding " +
                               std::string(rotation_encoding_name(encoding)) + " (" +
                               std::to_string(rotation_value_count(encoding)) + " dims) but its dim is " +
                               std::to_string(actuator.dim));
        }
      }
      if (auto failure = check_role_width(role, actuator.dim, role)) return failure;
      const BoundsJoin bounds = join_bounds(view, start, actuator.dim, actuator.range);
      if (bounds.space_bounds) return range_disagreement(role, *bounds.range, *bounds.space_bounds);
      // When nothing was declared, this fills the range from the space's uniform finite bounds
      // over the actuator's window.
      joined.range = bounds.range;
    }
    result.actuators.push_back(std::move(joined));
  }
  return std::nullopt;
}

// Suggests the other layout when the dim that layout would read as channels is 1 to 4 and the
// current channel count exceeds 4. HWC {3, 64, 64} gives height 3 and 64 channels, so CHW is
// hinted. CHW {64, 64, 3} gives width 3 and 64 channels, so HWC is hinted.
std::optional<Advisory> layout_hint(const JoinedImage& image) {
  const std::uint32_t other = image.layout == ImageLayout::Hwc ? image.height : image.width;
  if (other < 1 || other > 4 || image.channels <= 4) return std::nullopt;
  const ImageLayout other_layout = image.layout == ImageLayout::Hwc ? ImageLayout::Chw : ImageLayout::Hwc;
  return Advisory{"image " + quoted(image.role) + ": shape implies " + std::to_string(image.channels) +
                      " channels under layout=" + std::string(image_layout_name(image.layout)) +
                      "; this looks like " + std::string(image_layout_name(other_layout)) +
                      " \u2014 declare layout=" + quoted(image_layout_name(other_layout)) + " if so",
                  AdvisorySeverity::Info};
}

void advise_unregistered(std::string_view role, std::vector<Advisory>& advisories) {
  // Roles that is_escaped_role accepts, or that are in the blessed registry, draw no advisory.
  if (is_escaped_role(role) || lookup_blessed_role(role) != nullptr) return;
  advisories.push_back(Advisory{
      "role " + quoted(role) +
          " is not in the role registry; it resolves only when the env and model agree on its exact string. "
          "Prefer a blessed role, mark it intentionally non-standard with an `x/` prefix, or -- for dims no model "
          "reads -- use a role-less (opaque) actuator",
      AdvisorySeverity::Info});
}

}  // namespace

std::uint32_t space_width(const std::vector<std::int64_t>& shape) noexcept {
  return saturate_u32(element_count(shape));
}

std::string describe_space_kind(SpaceViewKind kind, std::size_t rank) {
  switch (kind) {
    case SpaceViewKind::Box:
      return "a " + std::to_string(rank) + "-D Box";
    case SpaceViewKind::Discrete:
      return "a Discrete space";
    case SpaceViewKind::MultiBinary:
      return "a MultiBinary space";
    case SpaceViewKind::MultiDiscrete:
      return "a MultiDiscrete space";
    case SpaceViewKind::Text:
      return "a Text space";
    case SpaceViewKind::Dict:
      return "a Dict space";
    case SpaceViewKind::Tuple:
      return "a Tuple space";
    case SpaceViewKind::Missing:
      return "an unspecified space";
  }
  // Reached only for a value outside the listed enumerators.
  return "an unspecified space";
}

std::optional<JoinError> check_role_width(std::string_view role, std::uint32_t width, std::string_view feature) {
  const BlessedRole* entry = lookup_blessed_role(role);
  // Roles outside the registry, or whose registered shape is not Fixed, pass with any width.
  if (entry == nullptr || entry->shape.kind != RoleShape::Kind::Fixed || entry->shape.width == width) {
    return std::nullopt;
  }
  return JoinError(Kind::RoleWidthMismatch, quoted(feature) + " declares role " + quoted(role) + ", which is " +
                                                std::to_string(entry->shape.width) +
                                                "-D by convention, but its width is " + std::to_string(width));
}

std::expected<JoinedTags, JoinError> join(const EnvTags& tags, const SpaceView& observation,
                                          const SpaceView& action) {
  // The observation is joined first, so an observation failure means the actions are never
  // examined.
  Joiner joiner;
  if (auto failure = joiner.walk(tags.observation, observation, {})) return std::unexpected(std::move(*failure));
  JoinedTags& result = joiner.result;
  // The clip range is copied through unchecked.
  result.clip = tags.action.clip;
  if (auto failure = join_actions(tags.action, action, result)) return std::unexpected(std::move(*failure));
  // Advisories come only after both joins succeed. Layout hints for images come first, in walk
  // order, then unregistered roles of leaves, then of actuators; unrecognized features get none.
  for (const JoinedLeaf& leaf : result.leaves) {
    if (const auto* image = std::get_if<JoinedImage>(&leaf)) {
      if (auto hint = layout_hint(*image)) result.advisories.push_back(std::move(*hint));
    }
  }
  for (const JoinedLeaf& leaf : result.leaves) {
    std::visit([&](const auto& joined) { advise_unregistered(joined.role, result.advisories); }, leaf);
  }
  for (const Actuator& actuator : result.actuators) {
    if (actuator.role) advise_unregistered(*actuator.role, result.advisories);
  }
  return std::move(result);
}

}  // namespace tovrel::adapters
