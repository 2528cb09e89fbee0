// Resolution: environment tags and spaces against a model spec, into an `AdapterPlan` or
// the one message of the first problem met in a fixed order. Pure: no I/O, no shared state.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/join/join.hpp"
#include "adapters/plan/adapter_plan.hpp"

namespace tovrel::adapters {

struct ResolveError {
  std::string message;
};

std::expected<AdapterPlan, ResolveError> resolve(const EnvTags& tags, const SpaceView& observation,
                                                 const SpaceView& action, const ModelSpec& spec,
                                                 bool trust_entrypoints);

// ---- Pieces shared by the resolvers of each input kind ----

using ImageRoleMap = std::map<std::string, JoinedImage, std::less<>>;
using StateRoleMap = std::map<std::string, JoinedState, std::less<>>;
using DroppedRoleMap = std::map<std::string, std::string, std::less<>>;  // role -> kind text

std::expected<ImageInputPlan, std::string> resolve_image(const Image& leaf, NodePath path, const ImageRoleMap& cameras,
                                                         const DroppedRoleMap& dropped);
std::expected<StateInputPlan, std::string> resolve_state(const StateWire& leaf, NodePath path,
                                                         const StateRoleMap& states, const DroppedRoleMap& dropped,
                                                         std::vector<Advisory>& notes);

enum class FrameCheckKind { Frame, Reference };
// The resolved value, or the first problem; may add a caution to `notes`.
std::expected<std::optional<std::string>, std::string> check_frame_and_reference(
    FrameCheckKind kind, const std::string& role, const std::optional<std::string>& env_value,
    const std::optional<std::string>& model_value, std::vector<Advisory>& notes);
std::optional<std::string> check_dropped_role(const NodePath& path, const std::string& role,
                                              const DroppedRoleMap& dropped);

// ["a", "b"] over the keys of a role map.
template <typename Map>
std::string format_key_list(const Map& map);
std::string format_name_list(const std::vector<std::string>& names);
std::string format_rotation_encoding(const std::optional<RotationEncoding>& encoding);

}  // namespace tovrel::adapters

#include "base/unicode.hpp"

template <typename Map>
std::string tovrel::adapters::format_key_list(const Map& map) {
  std::vector<std::string> names;
  for (const auto& entry : map) names.push_back(entry.first);
  return format_name_list(names);
}
