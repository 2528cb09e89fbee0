#include "adapters/join/join.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/float_text.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {
namespace {

using unicode::quoted;

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

std::uint32_t space_width(const SpaceView& view) {
  std::uint64_t product = 1;
  for (std::int64_t dim : view.shape) {
    const std::uint64_t d = dim < 1 ? 0 : static_cast<std::uint64_t>(dim);
    if (__builtin_mul_overflow(product, d, &product)) product = UINT64_MAX;
  }
  return saturate_u32(product);
}

std::string pair_text(double lo, double hi) { return fmt::format("({}, {})", format_debug(lo), format_debug(hi)); }

bool is_numeric_state(SpaceViewKind kind) {
  return kind == SpaceViewKind::Box || kind == SpaceViewKind::Discrete || kind == SpaceViewKind::MultiBinary ||
         kind == SpaceViewKind::MultiDiscrete;
}

JoinError kind_mismatch(const NodePath& path, std::string_view expected, const SpaceView& view) {
  return {fmt::format("observation {} is tagged as {} but the space is {}", quoted(path.to_string()), expected,
                      describe_space_kind(view))};
}

// One value of a bound over elements [offset, offset + length): a single number, or the
// shared value of that window; nothing when the window is out of range or its values differ.
std::optional<double> window_bound(const std::optional<std::vector<double>>& bound, std::uint64_t offset,
                                   std::uint64_t length) {
  if (!bound) return std::nullopt;
  if (bound->size() == 1) return bound->front();
  if (length < 1 || offset + length > bound->size()) return std::nullopt;
  const double first = (*bound)[offset];
  for (std::uint64_t i = offset; i < offset + length; ++i) {
    if (!((*bound)[i] == first)) return std::nullopt;
  }
  return first;
}

bool agrees(double space, double declared) {
  return std::fabs(space - declared) <= 1e-6 * std::max({1.0, std::fabs(space), std::fabs(declared)});
}

// The joined range, or the disagreement message for `key`.
std::expected<std::optional<BoundsPair>, JoinError> join_bounds(const SpaceView& view, std::uint64_t offset,
                                                                std::uint64_t length,
                                                                const std::optional<SpecRange>& declared,
                                                                const std::string& key) {
  std::optional<BoundsPair> declared_pair;
  if (declared) declared_pair = BoundsPair{declared->min, declared->max};
  const auto lo = window_bound(view.low, offset, length);
  const auto hi = window_bound(view.high, offset, length);
  if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) return declared_pair;
  if (!declared) return BoundsPair{*lo, *hi};
  if (agrees(*lo, declared->min) && agrees(*hi, declared->max)) return declared_pair;
  return std::unexpected(JoinError{fmt::format("{} tag range {} disagrees with the space's finite bounds {}",
                                               quoted(key), pair_text(declared->min, declared->max),
                                               pair_text(*lo, *hi))});
}

std::optional<JoinError> check_role_width(const std::string& role, std::uint32_t width, const std::string& feature) {
  const BlessedRole* blessed = lookup_blessed_role(role);
  if (blessed == nullptr || blessed->shape.kind != RoleShape::Kind::Fixed || blessed->shape.width == width) {
    return std::nullopt;
  }
  return JoinError{fmt::format("{} declares role {}, which is {}-D by convention, but its width is {}",
                               quoted(feature), quoted(role), blessed->shape.width, width)};
}

std::optional<JoinError> check_state_encoding(const NodePath& path, const std::optional<EncodingPreference>& encoding,
                                              std::uint32_t width) {
  if (!encoding) return std::nullopt;
  const auto first = first_rotation_encoding(*encoding);
  if (!first || rotation_value_count(*first) == width) return std::nullopt;
  return JoinError{fmt::format("state {} declares encoding {} ({} dims) but the space width is {}",
                               quoted(path.to_string()), rotation_encoding_name(*first), rotation_value_count(*first),
                               width)};
}

struct Walker {
  JoinedTags& out;

  std::optional<JoinError> walk(const ObsNode& node, const SpaceView& view, const NodePath& path) {
    if (const auto* dict = node.dict()) {
      if (view.kind != SpaceViewKind::Dict) return kind_mismatch(path, "a Dict space", view);
      for (const auto& [key, child] : *dict) {
        const NodePath child_path = path.child_key(key);
        auto found = std::find(view.keys.begin(), view.keys.end(), key);
        if (found == view.keys.end()) {
          return JoinError{fmt::format("observation key {} does not resolve to a leaf of the observation space",
                                       quoted(child_path.to_string()))};
        }
        if (auto error = walk(child, view.children[static_cast<std::size_t>(found - view.keys.begin())], child_path)) {
          return error;
        }
      }
      return std::nullopt;
    }
    if (const auto* tuple = node.tuple()) {
      if (view.kind != SpaceViewKind::Tuple) return kind_mismatch(path, "a Tuple space", view);
      if (tuple->size() != view.children.size()) {
        return JoinError{fmt::format("observation tuple at {} declares {} item(s) but the space has {}",
                                     quoted(path.to_string()), tuple->size(), view.children.size())};
      }
      for (std::size_t i = 0; i < tuple->size(); ++i) {
        if (auto error = walk((*tuple)[i], view.children[i], path.child_index(i))) return error;
      }
      return std::nullopt;
    }
    return join_leaf(*node.leaf(), view, path);
  }

  std::optional<JoinError> join_leaf(const ObsLeaf& leaf, const SpaceView& view, const NodePath& path) {
    const std::string path_text = path.to_string();
    if (const auto* unknown = std::get_if<UnrecognizedLeaf>(&leaf)) {
      out.unrecognized.push_back({path, unknown->kind_name, unknown->role});
      return std::nullopt;
    }
    if (const auto* image = std::get_if<ImageTag>(&leaf)) {
      if (view.kind != SpaceViewKind::Box || view.shape.size() != 3) return kind_mismatch(path, "an image (3-D Box)", view);
      auto dim = [&](std::size_t i) {
        const std::int64_t d = view.shape[i];
        return d < 0 || d > UINT32_MAX ? 0u : static_cast<std::uint32_t>(d);
      };
      EnvImageFeature feature{path, image->role, 0, 0, 0, image->layout, image->upside_down, std::nullopt};
      if (image->layout == ImageLayout::Hwc) {
        feature.height = dim(0), feature.width = dim(1), feature.channels = dim(2);
      } else {
        feature.channels = dim(0), feature.height = dim(1), feature.width = dim(2);
      }
      std::uint64_t count = 1;
      for (std::int64_t d : view.shape) {
        if (__builtin_mul_overflow(count, d < 1 ? 0 : static_cast<std::uint64_t>(d), &count)) count = UINT64_MAX;
      }
      const auto lo = window_bound(view.low, 0, count);
      const auto hi = window_bound(view.high, 0, count);
      if (lo && hi && std::isfinite(*lo) && std::isfinite(*hi)) feature.value_range = BoundsPair{*lo, *hi};
      out.leaves.push_back(std::move(feature));
      return std::nullopt;
    }
    if (const auto* state = std::get_if<StateTag>(&leaf)) {
      if (!is_numeric_state(view.kind)) return kind_mismatch(path, "a numeric state", view);
      const std::uint32_t width = space_width(view);
      if (auto error = check_state_encoding(path, state->encoding, width)) return error;
      if (auto error = check_role_width(state->role, width, path_text)) return error;
      auto range = join_bounds(view, 0, width, state->range, path_text);
      if (!range) return range.error();
      out.leaves.push_back(EnvStateFeature{path, state->role, *range, state->encoding, state->frame, std::nullopt, width});
      return std::nullopt;
    }
    if (const auto* split = std::get_if<SplitLayoutWire>(&leaf)) {
      if (!is_numeric_state(view.kind)) return kind_mismatch(path, "a numeric state", view);
      const std::uint32_t width = space_width(view);
      std::uint32_t sum = 0;
      for (const FieldWire& field : split->fields) {
        if (__builtin_add_overflow(sum, field.dim, &sum)) {
          return JoinError{fmt::format("state layout for {} declares dims that overflow u32", quoted(path_text))};
        }
      }
      if (sum != width) {
        return JoinError{fmt::format("state layout for {} sums to {} dims but the space width is {}", quoted(path_text),
                                     sum, width)};
      }
      std::uint32_t offset = 0;
      std::set<std::string> seen;
      for (const FieldWire& field : split->fields) {
        const std::uint32_t start = offset;
        offset += field.dim;
        if (!field.role) continue;
        if (auto error = check_state_encoding(path, field.encoding, field.dim)) return error;
        if (auto error = check_role_width(*field.role, field.dim, path_text)) return error;
        if (!seen.insert(*field.role).second) {
          return JoinError{fmt::format("state layout for {} declares role {} more than once", quoted(path_text),
                                       quoted(*field.role))};
        }
        auto range = join_bounds(view, start, field.dim, field.range, path_text);
        if (!range) return range.error();
        out.leaves.push_back(EnvStateFeature{path, *field.role, *range, field.encoding, field.frame, start, field.dim});
      }
      return std::nullopt;
    }
    const auto& text = std::get<TextTag>(leaf);
    if (view.kind != SpaceViewKind::Text) return kind_mismatch(path, "a text space", view);
    out.leaves.push_back(EnvTextFeature{path, text.role});
    return std::nullopt;
  }
};

std::optional<JoinError> join_actions(const ActionWire& action, const SpaceView& view, JoinedTags& out) {
  if (view.kind != SpaceViewKind::Box) {
    return JoinError{fmt::format("the action space must be a flat Box but it is {}", describe_space_kind(view))};
  }
  const std::uint32_t width = space_width(view);
  std::uint32_t sum = 0;
  for (const Actuator& actuator : action.components) {
    if (__builtin_add_overflow(sum, actuator.dim, &sum)) return JoinError{"action component dims overflow u32"};
  }
  if (sum != width) {
    return JoinError{fmt::format("action component dims sum to {} but the action space width is {}", sum, width)};
  }
  std::uint32_t offset = 0;
  for (const Actuator& actuator : action.components) {
    const std::uint32_t start = offset;
    offset += actuator.dim;
    Actuator joined = actuator;
    if (actuator.role) {
      const std::string& role = *actuator.role;
      if (actuator.encoding) {
        const RotationEncoding encoding = std::holds_alternative<RotationEncoding>(*actuator.encoding)
                                              ? std::get<RotationEncoding>(*actuator.encoding)
                                              : std::get<CustomEncoding>(*actuator.encoding).base;
        if (rotation_value_count(encoding) != actuator.dim) {
          return JoinError{fmt::format("action component {} declares encoding {} ({} dims) but its dim is {}",
                                       quoted(role), rotation_encoding_name(encoding), rotation_value_count(encoding),
                                       actuator.dim)};
        }
      }
      if (auto error = check_role_width(role, actuator.dim, role)) return error;
      auto range = join_bounds(view, start, actuator.dim, actuator.range, role);
      if (!range) return range.error();
      if (*range) {
        joined.range = SpecRange{(*range)->first, (*range)->second};
      } else {
        joined.range.reset();
      }
    }
    out.actuators.push_back(std::move(joined));
  }
  return std::nullopt;
}

const std::string& leaf_role(const JoinedLeaf& leaf) {
  return std::visit([](const auto& feature) -> const std::string& { return feature.role; }, leaf);
}

void registry_advisory(const std::string& role, std::vector<Advisory>& out) {
  if (is_escaped_role(role) || lookup_blessed_role(role) != nullptr) return;
  out.push_back({fmt::format("role {} is not in the role registry; it resolves only when the env and model agree on "
                             "its exact string. Prefer a blessed role, mark it intentionally non-standard with an `x/` "
                             "prefix, or -- for dims no model reads -- use a role-less (opaque) actuator",
                             quoted(role)),
                 AdvisorySeverity::Info});
}

}  // namespace

std::string describe_space_kind(const SpaceView& view) {
  switch (view.kind) {
    case SpaceViewKind::Box: return fmt::format("a {}-D Box", view.shape.size());
    case SpaceViewKind::Discrete: return "a Discrete space";
    case SpaceViewKind::MultiBinary: return "a MultiBinary space";
    case SpaceViewKind::MultiDiscrete: return "a MultiDiscrete space";
    case SpaceViewKind::Text: return "a Text space";
    case SpaceViewKind::Dict: return "a Dict space";
    case SpaceViewKind::Tuple: return "a Tuple space";
    case SpaceViewKind::Missing: return "an unspecified space";
  }
  return "an unspecified space";
}

std::expected<JoinedTags, JoinError> join(const EnvTags& tags, const SpaceView& observation, const SpaceView& action) {
  JoinedTags out;
  out.clip = tags.action.clip;
  Walker walker{out};
  if (auto error = walker.walk(tags.observation, observation, NodePath())) return std::unexpected(*error);
  if (auto error = join_actions(tags.action, action, out)) return std::unexpected(*error);
  for (const JoinedLeaf& leaf : out.leaves) {
    const auto* image = std::get_if<EnvImageFeature>(&leaf);
    if (image == nullptr) continue;
    const bool hwc = image->layout == ImageLayout::Hwc;
    const std::uint32_t other = hwc ? image->height : image->width;
    if (other >= 1 && other <= 4 && image->channels > 4) {
      out.advisories.push_back(
          {fmt::format("image {}: shape implies {} channels under layout={}; this looks like {} \u2014 declare "
                       "layout=\"{}\" if so",
                       quoted(image->role), image->channels, hwc ? "hwc" : "chw", hwc ? "chw" : "hwc",
                       hwc ? "chw" : "hwc"),
           AdvisorySeverity::Info});
    }
  }
  for (const JoinedLeaf& leaf : out.leaves) registry_advisory(leaf_role(leaf), out.advisories);
  for (const Actuator& actuator : out.actuators) {
    if (actuator.role) registry_advisory(*actuator.role, out.advisories);
  }
  return out;
}

}  // namespace tovrel::adapters
