/*
 * Holds the text and checking helpers that plan resolution shares. They build quoted name lists
 * and rotation-encoding names, and they reconcile a role's frame or reference between env and
 * model. One also builds the error for a model input whose role the env dropped as an unrecognized
 * observation kind.
 */
#include <fmt/format.h>

#include "adapters/plan/resolve.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {

using unicode::quoted;

// Each name goes through unicode::quoted, and the names are comma-joined inside brackets. An empty
// list gives "[]".
std::string format_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out + "]";
}

// An absent encoding prints as a bare None, without quotes.
std::string format_rotation_encoding(const std::optional<RotationEncoding>& encoding) {
  return encoding ? quoted(rotation_encoding_name(*encoding)) : "None";
}

// A frame accepts "world" or "robot_base", and a reference accepts "current" or "target". The env
// value is checked first, then the model value, and both must match when both are set. The result
// is the env value when present, nothing when neither side declares one, and otherwise the model
// value together with a Caution note. Error returns add no note.
std::expected<std::optional<std::string>, std::string> check_frame_and_reference(
    FrameCheckKind kind, const std::string& role, const std::optional<std::string>& env_value,
    const std::optional<std::string>& model_value, std::vector<Advisory>& notes) {
  const bool frame = kind == FrameCheckKind::Frame;
  const std::string_view word = frame ? "frame" : "reference";
  const std::string_view first = frame ? "world" : "current";
  const std::string_view second = frame ? "robot_base" : "target";
  auto allowed = [&](const std::string& value) { return value == first || value == second; };
  auto unrecognized = [&](std::string_view side, const std::string& value) {
    return fmt::format("role {}: the {} declares unrecognized {} {}; this core knows [{}, {}]", quoted(role), side,
                       word, quoted(value), quoted(first), quoted(second));
  };
  if (env_value && !allowed(*env_value)) return std::unexpected(unrecognized("env", *env_value));
  if (model_value && !allowed(*model_value)) return std::unexpected(unrecognized("model", *model_value));
  if (env_value && model_value && *env_value != *model_value) {
    return std::unexpected(fmt::format("role {}: the model expects {} {} but the env declares {}", quoted(role), word,
                                       quoted(*model_value), quoted(*env_value)));
  }
  if (env_value) return env_value;
  if (!model_value) return std::optional<std::string>();
  notes.push_back({fmt::format("role {0}: the model declares {1} {2} but the env declares none, so the {1} it was "
                               "trained against cannot be verified -- declare it on the env to silence this",
                               quoted(role), word, quoted(*model_value)),
                   AdvisorySeverity::Caution});
  return model_value;
}

// The dropped map is keyed by role and holds the unrecognized kind name. A match gives the error
// message, and no match gives nullopt.
std::optional<std::string> check_dropped_role(const NodePath& path, const std::string& role,
                                              const DroppedRoleMap& dropped) {
  auto found = dropped.find(role);
  if (found == dropped.end()) return std::nullopt;
  return fmt::format("model input {} needs role {} but the env declares it as unrecognized observation kind {}; "
                     "upgrade the runtime",
                     quoted(path.to_string()), quoted(role), quoted(found->second));
}

}  // namespace tovrel::adapters
