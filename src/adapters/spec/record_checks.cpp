#include "adapters/spec/record_checks.hpp"

#include <cmath>
#include <set>

#include "adapters/spec/action_wire.hpp"
#include "adapters/spec/env_tags.hpp"
#include "adapters/spec/model_spec.hpp"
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

CheckFailure check_action_layout(const ActionWire& action) {
  std::set<std::string_view> roles;
  for (const Actuator& actuator : action.components) {
    if (!std::isfinite(actuator.fill)) return "actuator " + optional_role(actuator.role) + " fill must be finite";
    if (actuator.role) {
      if (!roles.insert(*actuator.role).second) {
        return "an action layout declares role " + unicode::quoted(*actuator.role) + " more than once";
      }
      if (actuator.fill != 0.0 && !actuator.optional) {
        return "actuator " + unicode::quoted(*actuator.role) +
               ": fill applies only to a role-less (opaque) or optional actuator; a roled, non-optional actuator "
               "takes its values from the model";
      }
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
    if (part.role) return std::nullopt;
  }
  return "a state input of only constant parts reads nothing from the env; give it at least one roled part";
}

CheckFailure check_state_part(const StatePart& part) {
  if (part.dim && part.index) {
    return "state part " + optional_role(part.role) +
           " sets both dim and index; index selects one element and dim truncates to the leading N -- set one, not "
           "both";
  }
  if (!std::isfinite(part.fill)) return "state part " + optional_role(part.role) + " fill must be finite";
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
  if (!part.dim) return "a constant (role-less) state part needs dim to size itself";
  if (part.index || part.encoding || part.range || part.optional || part.post_rotate || part.scale || part.offset ||
      part.frame) {
    return "a constant (role-less) state part carries only dim and fill; drop "
           "encoding/index/range/optional/post_rotate/scale/offset/frame";
  }
  return std::nullopt;
}

CheckFailure check_custom_encoding(const CustomEncoding& encoding) {
  if (!encoding.from_base && !encoding.to_base) {
    return "custom encoding " + encoding.name +
           " needs at least one of from_base (observation side) or to_base (action side)";
  }
  return std::nullopt;
}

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
  auto column = [&](int c) { return std::array<double, 3>{m[c], m[3 + c], m[6 + c]}; };
  const auto c0 = column(0), c1 = column(1), c2 = column(2);
  auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  constexpr double tolerance = 1e-4;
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
  const double determinant = c0[0] * (c1[1] * c2[2] - c1[2] * c2[1]) - c1[0] * (c0[1] * c2[2] - c0[2] * c2[1]) +
                             c2[0] * (c0[1] * c1[2] - c0[2] * c1[1]);
  if (!(std::fabs(determinant - 1.0) <= tolerance)) {
    return "post_rotate: " + name + " value " + value_list(literal.value) + " has determinant " +
           format_shortest(determinant) + " (a rotation has 1; a reflection is not supported)";
  }
  return std::nullopt;
}

namespace {

constexpr RotationMatrix identity_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};

using Vec3 = std::array<float, 3>;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

RotationMatrix from_columns(const Vec3& c0, const Vec3& c1, const Vec3& c2) {
  return {c0[0], c1[0], c2[0], c0[1], c1[1], c2[1], c0[2], c1[2], c2[2]};
}

RotationMatrix rounded(const std::array<double, 9>& m) {
  RotationMatrix out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

RotationMatrix gram_schmidt(const Vec3& a1, const Vec3& a2) {
  auto norm = [](const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
  // The 1e-8 is added in double precision to the 32-bit norm, then rounded back.
  auto divided = [&](const Vec3& v) {
    const float denominator = static_cast<float>(static_cast<double>(norm(v)) + 1e-8);
    return Vec3{v[0] / denominator, v[1] / denominator, v[2] / denominator};
  };
  const Vec3 b1 = divided(a1);
  const float projection = b1[0] * a2[0] + b1[1] * a2[1] + b1[2] * a2[2];
  const Vec3 u = {a2[0] - projection * b1[0], a2[1] - projection * b1[1], a2[2] - projection * b1[2]};
  const Vec3 b2 = divided(u);
  return from_columns(b1, b2, cross(b1, b2));
}

}  // namespace

RotationMatrix rotation_to_matrix(std::span<const float> v, RotationEncoding encoding) {
  switch (encoding) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz: {
      const bool wxyz = encoding == RotationEncoding::QuatWxyz;
      double x = wxyz ? v[1] : v[0], y = wxyz ? v[2] : v[1], z = wxyz ? v[3] : v[2], w = wxyz ? v[0] : v[3];
      const double n = std::sqrt(x * x + y * y + z * z + w * w);
      if (n <= 1e-8) return identity_matrix;
      x /= n;
      y /= n;
      z /= n;
      w /= n;
      return rounded({1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
                      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),  //
                      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)});
    }
    case RotationEncoding::AxisAngle: {
      const float theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      if (theta <= 1e-8f) return identity_matrix;
      const float kx = v[0] / theta, ky = v[1] / theta, kz = v[2] / theta;
      const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
      const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
      const float K[9] = {0, -kz, ky, kz, 0, -kx, -ky, kx, 0};
      RotationMatrix r{};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          float k2 = 0;
          for (int k = 0; k < 3; ++k) k2 += K[i * 3 + k] * K[k * 3 + j];
          r[i * 3 + j] = (i == j ? 1.0f : 0.0f) + s * K[i * 3 + j] + (1.0f - c) * k2;
        }
      }
      return r;
    }
    case RotationEncoding::Rot6d:
      return gram_schmidt({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
    case RotationEncoding::Rot6dRowmajor:
      return gram_schmidt({v[0], v[2], v[4]}, {v[1], v[3], v[5]});
    case RotationEncoding::EulerXyz: {
      const double sa = std::sin(double{v[0]}), ca = std::cos(double{v[0]});
      const double sb = std::sin(double{v[1]}), cb = std::cos(double{v[1]});
      const double sg = std::sin(double{v[2]}), cg = std::cos(double{v[2]});
      return rounded({cb * cg, sa * sb * cg - ca * sg, sa * sg + ca * sb * cg,  //
                      cb * sg, ca * cg + sa * sb * sg, ca * sb * sg - sa * cg,  //
                      -sb, cb * sa, cb * ca});
    }
  }
  return identity_matrix;
}

RotationMatrix parse_rotation_literal(std::span<const double> values, RotationEncoding encoding) {
  std::array<float, 6> narrowed{};
  for (std::size_t i = 0; i < values.size() && i < narrowed.size(); ++i) narrowed[i] = static_cast<float>(values[i]);
  if (encoding == RotationEncoding::Rot6d || encoding == RotationEncoding::Rot6dRowmajor) {
    const bool rows = encoding == RotationEncoding::Rot6dRowmajor;
    const Vec3 c0 = rows ? Vec3{narrowed[0], narrowed[2], narrowed[4]} : Vec3{narrowed[0], narrowed[1], narrowed[2]};
    const Vec3 c1 = rows ? Vec3{narrowed[1], narrowed[3], narrowed[5]} : Vec3{narrowed[3], narrowed[4], narrowed[5]};
    return from_columns(c0, c1, cross(c0, c1));
  }
  return rotation_to_matrix(std::span<const float>(narrowed.data(), values.size()), encoding);
}

}  // namespace tovrel::adapters
