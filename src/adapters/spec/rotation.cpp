/*
 * Converts rotations between six encodings by way of a 3x3 row-major float matrix.
 * rotation_to_matrix decodes a rotation and matrix_to_rotation encodes one. convert_rotation
 * checks the value count, returns the same encoding untouched, and takes quaternion to axis-angle
 * directly; every other pair makes the round trip through the matrix. convert_rotation_post_rotate
 * multiplies the decoded matrix by a fixed matrix before encoding. parse_rotation_literal narrows
 * double literals to float and, for 6D, builds the matrix without normalising.
 */
#include "adapters/spec/rotation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tovrel::adapters {

namespace {

// Returned for degenerate input, namely a zero quaternion or a near-zero axis-angle, and for an
// encoding value outside the switch.
constexpr RotationMatrix identity_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// cos(angle) below which the axis-angle of a matrix is read through its quaternion: about 2.6
// degrees short of a half turn, where the closed formula still keeps all but a few bits.
constexpr double kNearHalfTurnCosine = -0.999;

using Vec3 = std::array<float, 3>;

// The third column as the cross product of the first two makes the matrix right-handed (det +1
// when the two columns are orthonormal).
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Element (row r, column c) sits at r*3+c, so c0 lands at indices 0, 3 and 6.
RotationMatrix from_columns(const Vec3& c0, const Vec3& c1, const Vec3& c2) {
  return {c0[0], c1[0], c2[0], c0[1], c1[1], c2[1], c0[2], c1[2], c2[2]};
}

// Each double entry is rounded to float exactly once, after all the arithmetic is done.
RotationMatrix rounded(const std::array<double, 9>& m) {
  RotationMatrix out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = static_cast<float>(m[i]);
  return out;
}

// b1 is a1 normalised, b2 is a2 with its b1 component removed and then normalised, and b3 is b1 x
// b2. For example, a1=(2,0,0) and a2=(1,1,0) give b1=(1,0,0), projection 1, u=(0,1,0), and so the
// identity. The added 1e-8 turns a zero vector into zeros rather than NaN.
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

// Reorders wxyz so that w comes last. At least four values must be given.
std::array<float, 4> to_xyzw(std::span<const float> v, RotationEncoding encoding) {
  if (encoding == RotationEncoding::QuatWxyz) return {v[1], v[2], v[3], v[0]};
  return {v[0], v[1], v[2], v[3]};
}

float norm3(float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); }

// The message names the expected count and the encoding, and reports the actual count in tuple
// form, e.g. "got shape (3,)".
std::expected<void, std::string> check_width(std::span<const float> values, RotationEncoding from) {
  if (values.size() == rotation_value_count(from)) return {};
  return std::unexpected(fmt::format("expected {}-element {} rotation, got shape ({},)", rotation_value_count(from),
                                     rotation_encoding_name(from), values.size()));
}

}  // namespace

// No count check is made here: the span must hold the encoding's full count or the indexing reads
// past it.
RotationMatrix rotation_to_matrix(std::span<const float> v, RotationEncoding encoding) {
  switch (encoding) {
    case RotationEncoding::QuatXyzw:
    case RotationEncoding::QuatWxyz: {
      const bool wxyz = encoding == RotationEncoding::QuatWxyz;
      double x = wxyz ? v[1] : v[0], y = wxyz ? v[2] : v[1], z = wxyz ? v[3] : v[2], w = wxyz ? v[0] : v[3];
      const double n = std::sqrt(x * x + y * y + z * z + w * w);
      // A norm this small cannot be divided by, so the rotation is taken as the identity.
      if (n <= 1e-8) return identity_matrix;
      x /= n;
      y /= n;
      z /= n;
      w /= n;
      // The Hamilton quaternion-to-matrix formula in double. For example,
      // q=(0,0,sqrt(.5),sqrt(.5)), a quarter turn about z, gives rows (0,-1,0), (1,0,0) and
      // (0,0,1).
      return rounded({1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
                      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),  //
                      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)});
    }
    // Rodrigues: R = I + sin(theta) K + (1 - cos(theta)) K^2, where theta is the vector's length
    // and its direction is the axis. Only cos and sin run in double; the rest stays in float.
    case RotationEncoding::AxisAngle: {
      const float theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      // Below this length the axis cannot be found by division, and the rotation is negligible.
      if (theta <= 1e-8f) return identity_matrix;
      const float kx = v[0] / theta, ky = v[1] / theta, kz = v[2] / theta;
      const float c = static_cast<float>(std::cos(static_cast<double>(theta)));
      const float s = static_cast<float>(std::sin(static_cast<double>(theta)));
      // K is the skew matrix of the unit axis, row-major, so that K v equals k x v.
      const float K[9] = {0, -kz, ky, kz, 0, -kx, -ky, kx, 0};
      RotationMatrix r{};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          float k2 = 0;
          // k2 is entry (i, j) of K squared, built in float.
          for (int k = 0; k < 3; ++k) k2 += K[i * 3 + k] * K[k * 3 + j];
          r[i * 3 + j] = (i == j ? 1.0f : 0.0f) + s * K[i * 3 + j] + (1.0f - c) * k2;
        }
      }
      return r;
    }
    // Column-major 6D: values 0 to 2 are the first column and values 3 to 5 are the second.
    case RotationEncoding::Rot6d:
      return gram_schmidt({v[0], v[1], v[2]}, {v[3], v[4], v[5]});
    // Row-major 6D: the 3x2 block is written row by row, so the even values form the first column
    // and the odd values form the second.
    case RotationEncoding::Rot6dRowmajor:
      return gram_schmidt({v[0], v[2], v[4]}, {v[1], v[3], v[5]});
    // Rz(v2) Ry(v1) Rx(v0) expanded in double and rounded once. The bottom-left entry,
    // -sin(pitch), is what the decoder reads back.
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

// Only the first six values are narrowed; the rest of the array stays zero.
RotationMatrix parse_rotation_literal(std::span<const double> values, RotationEncoding encoding) {
  std::array<float, 6> narrowed{};
  for (std::size_t i = 0; i < values.size() && i < narrowed.size(); ++i) narrowed[i] = static_cast<float>(values[i]);
  // 6D literals keep their columns exactly as written, with no Gram-Schmidt, so a check on the
  // result still sees a literal that is not orthonormal.
  if (encoding == RotationEncoding::Rot6d || encoding == RotationEncoding::Rot6dRowmajor) {
    const bool rows = encoding == RotationEncoding::Rot6dRowmajor;
    const Vec3 c0 = rows ? Vec3{narrowed[0], narrowed[2], narrowed[4]} : Vec3{narrowed[0], narrowed[1], narrowed[2]};
    const Vec3 c1 = rows ? Vec3{narrowed[1], narrowed[3], narrowed[5]} : Vec3{narrowed[3], narrowed[4], narrowed[5]};
    return from_columns(c0, c1, cross(c0, c1));
  }
  // The span keeps the literal's own count, so rotation_to_matrix sees the encoding's width.
  return rotation_to_matrix(std::span<const float>(narrowed.data(), values.size()), encoding);
}

// Picks its branch by the trace, or else by the largest diagonal entry, so that s, the divisor,
// stays well away from zero. The identity takes the first branch: t=3, s=4, giving (0,0,0,1).
std::array<float, 4> matrix_to_quat_xyzw(const RotationMatrix& f) {
  double m[9];
  for (int i = 0; i < 9; ++i) m[i] = f[i];
  const double t = m[0] + m[4] + m[8];
  double x, y, z, w;
  // A positive trace makes w the largest component, and w is positive in this branch only.
  if (t > 0) {
    const double s = 2 * std::sqrt(t + 1);
    x = (m[7] - m[5]) / s, y = (m[2] - m[6]) / s, z = (m[3] - m[1]) / s, w = s / 4;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = 2 * std::sqrt(1 + m[0] - m[4] - m[8]);
    x = s / 4, y = (m[1] + m[3]) / s, z = (m[2] + m[6]) / s, w = (m[7] - m[5]) / s;
  } else if (m[4] > m[8]) {
    const double s = 2 * std::sqrt(1 + m[4] - m[0] - m[8]);
    x = (m[1] + m[3]) / s, y = s / 4, z = (m[5] + m[7]) / s, w = (m[2] - m[6]) / s;
  } else {
    const double s = 2 * std::sqrt(1 + m[8] - m[0] - m[4]);
    x = (m[2] + m[6]) / s, y = (m[5] + m[7]) / s, z = s / 4, w = (m[3] - m[1]) / s;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

// angle = 2 atan2(|xyz|, w), and the result is the unit axis scaled by that angle. For example,
// (0,0,sqrt(.5),sqrt(.5)) gives s=0.7071 and theta=pi/2, so the result is (0,0,pi/2). A zero
// quaternion, or one with no vector part, gives zeros.
std::array<float, 3> quat_to_axis_angle(std::array<float, 4> q) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n <= 1e-8f) return {0, 0, 0};
  const float x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
  const float s = norm3(x, y, z);
  if (s <= 1e-8f) return {0, 0, 0};
  const double theta = 2.0 * std::atan2(static_cast<double>(s), static_cast<double>(w));
  const auto k = static_cast<float>(theta / s);
  return {x * k, y * k, z * k};
}

std::vector<float> matrix_to_rotation(const RotationMatrix& m, RotationEncoding kind) {
  switch (kind) {
    case RotationEncoding::QuatXyzw: {
      auto q = matrix_to_quat_xyzw(m);
      return {q.begin(), q.end()};
    }
    case RotationEncoding::QuatWxyz: {
      auto q = matrix_to_quat_xyzw(m);
      // The xyzw result reordered so that w comes first.
      return {q[3], q[0], q[1], q[2]};
    }
    // The matrix's first two columns, column by column: m[0], m[3], m[6] is column 0.
    case RotationEncoding::Rot6d: return {m[0], m[3], m[6], m[1], m[4], m[7]};
    // The same two columns, written row by row: (m00,m01), (m10,m11), (m20,m21).
    case RotationEncoding::Rot6dRowmajor: return {m[0], m[1], m[3], m[4], m[6], m[7]};
    case RotationEncoding::AxisAngle: {
      // The trace equals 1 + 2 cos(angle). The clamp keeps float rounding inside acos's domain;
      // the identity gives a trace of 3, so c=1 and the angle is 0.
      const double c = std::clamp((static_cast<double>(m[0]) + m[4] + m[8] - 1.0) * 0.5, -1.0, 1.0);
      const double theta = std::acos(c);
      if (std::fabs(theta) < 1e-8) return {0, 0, 0};
      const double s = std::sin(theta);
      if (std::fabs(s) < 1e-8 || c < kNearHalfTurnCosine) {
        // Near a half turn the antisymmetric part shrinks to the 32-bit rounding of the
        // entries, and dividing it by 2 sin(angle) turns that noise into the axis (a turn
        // 0.0006 degrees short of 180 came out as a turn of 10 degrees). The quaternion reads
        // the axis from the diagonal instead, which stays well conditioned there. Of its two
        // signs the one with w >= 0 keeps the angle at pi or below, not just past it.
        auto q = matrix_to_quat_xyzw(m);
        if (q[3] < 0.0f) q = {-q[0], -q[1], -q[2], -q[3]};
        auto a = quat_to_axis_angle(q);
        return {a.begin(), a.end()};
      }
      // axis * angle = (antisymmetric part) * angle / (2 sin(angle)). For a quarter turn about z,
      // m[3]-m[1]=2, theta=pi/2 and s=1, giving (0,0,pi/2).
      const auto k = static_cast<float>(theta / (2.0 * s + 1e-8));
      return {(m[7] - m[5]) * k, (m[2] - m[6]) * k, (m[3] - m[1]) * k};
    }
    case RotationEncoding::EulerXyz: {
      // The bottom-left entry is -sin(pitch). The clamp keeps it inside asin's domain, and cb is
      // cos(pitch), which is never negative.
      const double x = std::clamp(-static_cast<double>(m[6]), -1.0, 1.0);
      const double cb = std::sqrt(std::max(1.0 - x * x, 0.0));
      const double beta = std::asin(x);
      double alpha = 0.0;
      double gamma = 0.0;
      // Away from the lock, roll comes from the last row and yaw from the first column.
      if (cb > 1e-8) {
        alpha = std::atan2(static_cast<double>(m[7]), static_cast<double>(m[8]));
        gamma = std::atan2(static_cast<double>(m[3]), static_cast<double>(m[0]));
      } else {
        // Gimbal lock: roll and yaw turn about the same axis; yaw is taken as 0.
        alpha = std::atan2(x * m[1], static_cast<double>(m[4]));
      }
      return {static_cast<float>(alpha), static_cast<float>(beta), static_cast<float>(gamma)};
    }
  }
  // Reached only by an encoding value outside the switch, and gives no values.
  return {};
}

std::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values,
                                                                RotationEncoding from, RotationEncoding to) {
  if (auto ok = check_width(values, from); !ok) return std::unexpected(ok.error());
  // Nothing is normalised here: an unnormalised quaternion comes back exactly as given.
  if (from == to) return std::vector<float>(values.begin(), values.end());
  // Skips the matrix, and so skips the w >= 0 choice: a quaternion with w < 0 gives an angle above
  // pi here, where the matrix path stays at or below pi.
  if ((from == RotationEncoding::QuatXyzw || from == RotationEncoding::QuatWxyz) && to == RotationEncoding::AxisAngle) {
    auto a = quat_to_axis_angle(to_xyzw(values, from));
    return std::vector<float>(a.begin(), a.end());
  }
  // Every other pair goes through the matrix, so a 6D result is orthonormal even if its input was
  // not.
  return matrix_to_rotation(rotation_to_matrix(values, from), to);
}

std::expected<std::vector<float>, std::string> convert_rotation_post_rotate(
    std::span<const float> values, RotationEncoding from, RotationEncoding to,
    const std::optional<RotationMatrix>& post_rotate) {
  // Without a post-rotation this is convert_rotation itself, shortcuts included.
  if (!post_rotate) return convert_rotation(values, from, to);
  if (auto ok = check_width(values, from); !ok) return std::unexpected(ok.error());
  // With a post-rotation even from == to goes through the matrix, so a quaternion returns
  // normalised and possibly with its sign flipped.
  const RotationMatrix r = rotation_to_matrix(values, from);
  const RotationMatrix& p = *post_rotate;
  RotationMatrix product;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      float sum = 0.0f;
      // product = R * P, accumulated in float. Under v' = R v the fixed rotation P acts on a
      // vector first.
      for (int k = 0; k < 3; ++k) sum += r[i * 3 + k] * p[k * 3 + j];
      product[i * 3 + j] = sum;
    }
  }
  return matrix_to_rotation(product, to);
}

}  // namespace tovrel::adapters
