/*
 * Runs cross-field checks on records whose fields were already read: action layouts, state fields
 * and split layouts, state inputs and parts, custom encodings, and post_rotate literals. Each
 * check returns an empty CheckFailure on success, or the message for the first rule broken. The
 * order of the tests therefore decides which message a record with several faults gets. Roles are
 * quoted with unicode::quoted, and numbers use the shortest float text.
 */
#include "adapters/spec/record_checks.hpp"

#include <array>
#include <cmath>
#include <set>

#include "adapters/spec/action_wire.hpp"
#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/model_spec.hpp"
#include "adapters/spec/rotation.hpp"
#include "base/float_text.hpp"
#include "base/unicode.hpp"

namespace tovrel::adapters {

namespace {

// None, or Some("role").
std::string optional_role(const std::optional<std::string>& role) {
  if (!role) return "None";
  return "Some(" + unicode::quoted(*role) + ")";
}

// [1.0, 0.0, 0.5]
std::string value_list(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += format_shortest_with_point(values[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Checks each actuator in order. Its fill must be finite, and its role must not repeat. A roled
// actuator may carry a non-zero fill only when it is optional. A role-less actuator may carry
// nothing but dim and fill.
CheckFailure check_action_layout(const ActionWire& action) {
  // The set holds views into the actuators' role strings, which outlive this call.
  std::set<std::string_view> roles;
  for (const Actuator& actuator : action.components) {
    if (!std::isfinite(actuator.fill)) return "actuator " + optional_role(actuator.role) + " fill must be finite";
    if (actuator.role) {
      // insert reports false for a role already seen, so the second "gripper" fails.
      if (!roles.insert(*actuator.role).second) {
        return "an action layout declares role " + unicode::quoted(*actuator.role) + " more than once";
      }
      if (actuator.fill != 0.0 && !actuator.optional) {
        return "actuator " + unicode::quoted(*actuator.role) +
               ": fill applies only to a role-less (opaque) or optional actuator; a roled, non-optional actuator "
               "takes its values from the model";
      }
      // A roled actuator skips the role-less restrictions below.
      continue;
    }
    if (actuator.encoding || actuator.range || actuator.scale || actuator.invert || actuator.threshold ||
        actuator.binary || actuator.clip || actuator.optional || actuator.frame || actuator.reference) {
      return "a role-less (opaque) actuator carries only dim and fill; drop "
             "encoding/range/scale/invert/threshold/binary/clip/optional/frame/reference (an opaque actuator is "
             "already always filled)";
    }
  }
  return std::nullopt;
}

CheckFailure check_state_field(const FieldWire& field) {
  if (field.dim == 0) return "state field dim must be >= 1, got 0";
  if (!field.role && (field.encoding || field.range || field.frame)) {
    return "a role-less field (a skip) cannot carry an encoding, range or frame";
  }
  return std::nullopt;
}

// An empty layout fails. Only roled fields must be unique, so any number of role-less skip fields
// may appear.
CheckFailure check_split_layout(const std::vector<FieldWire>& fields) {
  if (fields.empty()) return "a state layout needs at least one field";
  std::set<std::string_view> roles;
  for (const FieldWire& field : fields) {
    if (field.role && !roles.insert(*field.role).second) {
      return "a state layout declares role " + unicode::quoted(*field.role) + " more than once";
    }
  }
  return std::nullopt;
}

CheckFailure check_state_input(const StateWire& state) {
  if (state.components.empty()) return "a state input needs at least one component";
  for (const StatePart& part : state.components) {
    // Succeeds at the first roled part found; constant parts alone fail.
    if (part.role) return std::nullopt;
  }
  return "a state input of only constant parts reads nothing from the env; give it at least one roled part";
}

CheckFailure check_state_part(const StatePart& part) {
  // Checked before fill and role, so a part with both dim and index always gets this message.
  if (part.dim && part.index) {
    return "state part " + optional_role(part.role) +
           " sets both dim and index; index selects one element and dim truncates to the leading N -- set one, not "
           "both";
  }
  if (!std::isfinite(part.fill)) return "state part " + optional_role(part.role) + " fill must be finite";
  // Roled parts may take fill only when optional. post_rotate needs a non-custom encoding.
  if (part.role) {
    const std::string role = unicode::quoted(*part.role);
    if (part.fill != 0.0 && !part.optional) {
      return "state part " + role +
             ": fill applies only to a constant (role-less) or optional part; a roled, non-optional part takes its "
             "values from the env";
    }
    if (part.post_rotate) {
      if (!part.encoding) return "state part " + role + ": post_rotate needs a rotation encoding";
      if (std::holds_alternative<CustomEncoding>(*part.encoding)) {
        return "state part " + role +
               ": post_rotate cannot combine with a custom encoding; fold the rotation into the repack";
      }
    }
    return std::nullopt;
  }
  // A constant part has no env value to size it, so dim is required. Of its other fields only fill
  // remains allowed.
  if (!part.dim) return "a constant (role-less) state part needs dim to size itself";
  if (part.index || part.encoding || part.range || part.optional || part.post_rotate || part.scale || part.offset ||
      part.frame) {
    return "a constant (role-less) state part carries only dim and fill; drop "
           "encoding/index/range/optional/post_rotate/scale/offset/frame";
  }
  return std::nullopt;
}

CheckFailure check_custom_encoding(const CustomEncoding& encoding) {
  // One direction is enough, but a custom encoding with neither from_base nor to_base fails.
  if (!encoding.from_base && !encoding.to_base) {
    return "custom encoding " + encoding.name +
           " needs at least one of from_base (observation side) or to_base (action side)";
  }
  return std::nullopt;
}

// Checks run in this order: the value count matches the encoding, every value is finite, the
// matrix columns are orthonormal within 1e-4, and the determinant is 1 within 1e-4.
CheckFailure check_post_rotate(const RotationLiteralWire& literal) {
  const std::string name = unicode::quoted(rotation_encoding_name(literal.encoding));
  const std::uint32_t width = rotation_value_count(literal.encoding);
  if (literal.value.size() != width) {
    return "post_rotate: encoding " + name + " needs " + std::to_string(width) + " values, got " +
           std::to_string(literal.value.size());
  }
  for (double value : literal.value) {
    if (!std::isfinite(value)) return "post_rotate: value " + format_shortest(value) + " must be finite";
  }
  const RotationMatrix m = parse_rotation_literal(literal.value, literal.encoding);
  // Reads m as nine entries stored row by row, so column c is m[c], m[3+c], m[6+c].
  auto column = [&](int c) { return std::array<double, 3>{m[c], m[3 + c], m[6 + c]}; };
  const auto c0 = column(0), c1 = column(1), c2 = column(2);
  auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  constexpr double tolerance = 1e-4;
  // Three entries check each column's unit length and three check that pairs of columns are
  // perpendicular. The identity matrix gives six zeros.
  const double deviations[] = {std::fabs(dot(c0, c0) - 1.0), std::fabs(dot(c1, c1) - 1.0),
                               std::fabs(dot(c2, c2) - 1.0), std::fabs(dot(c0, c1)),
                               std::fabs(dot(c0, c2)),       std::fabs(dot(c1, c2))};
  for (double deviation : deviations) {
    // NaN deviations fail too.
    if (!(deviation <= tolerance)) {
      return "post_rotate: " + name + " value " + value_list(literal.value) +
             " is not a rotation (its columns are not orthonormal)";
    }
  }
  // Uses cofactor expansion over the three columns. Orthonormal columns give +1 or -1 here, so
  // diag(1, 1, -1) passes the step above but fails here as a reflection.
  const double determinant = c0[0] * (c1[1] * c2[2] - c1[2] * c2[1]) - c1[0] * (c0[1] * c2[2] - c0[2] * c2[1]) +
                             c2[0] * (c0[1] * c1[2] - c0[2] * c1[1]);
  // The negated test fails a NaN determinant as well.
  if (!(std::fabs(determinant - 1.0) <= tolerance)) {
    return "post_rotate: " + name + " value " + value_list(literal.value) + " has determinant " +
           format_shortest(determinant) + " (a rotation has 1; a reflection is not supported)";
  }
  return std::nullopt;
}

}  // namespace tovrel::adapters
