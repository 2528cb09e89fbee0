// Rotation conversions: every pair of encodings round-trips random rotations, plus the
// worked degenerate and branch cases.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "adapters/spec/rotation.hpp"

namespace tovrel::adapters {
namespace {

constexpr RotationEncoding kAll[] = {RotationEncoding::QuatXyzw, RotationEncoding::QuatWxyz, RotationEncoding::AxisAngle,
                                 RotationEncoding::Rot6d,    RotationEncoding::Rot6dRowmajor, RotationEncoding::EulerXyz};

// The closed axis-angle formula reads the angle from the trace, whose 32-bit rounding it
// divides by sin^2 of the angle: a conversion to or from axis-angle is good to about
// 1e-7 / (pi - angle)^2. Within about 0.045 of a half turn the quaternion takes over, whose
// error does not grow there.
double axis_angle_tolerance(double angle) {
  const double gap = std::max(M_PI - angle, 0.045);
  return 1e-5 + 4e-7 / (gap * gap);
}

TEST(Rotation, TenThousandRandomRotationsRoundTripThroughEveryPair) {
  std::mt19937 rng(7);  // test data only
  std::normal_distribution<float> normal;
  int near_half_turns = 0;
  for (int i = 0; i < 10000; ++i) {
    const float q[4] = {normal(rng), normal(rng), normal(rng), normal(rng)};
    const RotationMatrix truth = rotation_to_matrix(q, RotationEncoding::QuatXyzw);
    const double norm = std::sqrt(double{q[0]} * q[0] + double{q[1]} * q[1] + double{q[2]} * q[2] + double{q[3]} * q[3]);
    const double angle = 2 * std::acos(std::min(1.0, std::fabs(q[3]) / norm));
    const bool near_half_turn = M_PI - angle < 0.01;
    near_half_turns += near_half_turn;
    for (RotationEncoding from : kAll) {
      const std::vector<float> start = matrix_to_rotation(truth, from);
      for (RotationEncoding to : kAll) {
        const bool through_axis_angle = from == RotationEncoding::AxisAngle || to == RotationEncoding::AxisAngle;
        auto there = convert_rotation(start, from, to);
        ASSERT_TRUE(there);
        ASSERT_EQ(there->size(), rotation_value_count(to));
        auto back = convert_rotation(*there, to, from);
        ASSERT_TRUE(back);
        const RotationMatrix got = rotation_to_matrix(*back, from);
        const RotationMatrix mid = rotation_to_matrix(*there, to);
        double worst = 0.0;
        for (int k = 0; k < 9; ++k) {
          worst = std::max({worst, std::fabs(double(got[k]) - truth[k]), std::fabs(double(mid[k]) - truth[k])});
        }
        ASSERT_LT(worst, through_axis_angle ? axis_angle_tolerance(angle) : 1e-5)
            << "rotation " << i << " of angle " << angle << ", " << rotation_encoding_name(from) << " -> "
            << rotation_encoding_name(to);
      }
    }
  }
  EXPECT_GT(near_half_turns, 0);  // the band next to a half turn is among the cases
}

// A turn of 140 to 180 degrees in every encoding, converted to every other, must come out as
// that encoding's own form of the turn: the axis-angle of the same sign (free only at exactly
// pi), not 2 pi minus the angle about the flipped axis; a quaternion of either sign; the 6D
// columns; and the Euler angles that the closed formulas read from the exact matrix.
TEST(Rotation, LargeTurnsConvertToTheTargetsOwnFormInEveryPair) {
  struct Turn {
    double angle;
    std::array<double, 3> axis;
  };
  const double third = 1.0 / 3.0;
  const std::array<double, 3> axes[] = {{1, 0, 0},  {-1, 0, 0},  {0, 1, 0}, {0, -1, 0},
                                        {0, 0, 1},  {0, 0, -1},  {third, 2 * third, -2 * third},
                                        {-2 * third, third, 2 * third}};
  std::vector<Turn> turns;
  for (double degrees : {140.0, 150.0, 150.5, 155.0, 160.0, 170.0, 175.0, 179.0, 179.9, 180.0}) {
    for (const auto& axis : axes) turns.push_back({degrees * M_PI / 180.0, axis});
  }
  auto forms = [](const Turn& turn) {
    const auto [x, y, z] = turn.axis;
    const double s = std::sin(turn.angle), c = std::cos(turn.angle), t = 1 - c;
    const double m[9] = {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,  //
                         t * x * y + s * z, t * y * y + c,     t * y * z - s * x,  //
                         t * x * z - s * y, t * y * z + s * x, t * z * z + c};
    const double half_sin = std::sin(turn.angle / 2), half_cos = std::cos(turn.angle / 2);
    const double pitch = std::asin(std::clamp(-m[6], -1.0, 1.0));
    std::map<RotationEncoding, std::vector<double>> out;
    out[RotationEncoding::QuatXyzw] = {x * half_sin, y * half_sin, z * half_sin, half_cos};
    out[RotationEncoding::QuatWxyz] = {half_cos, x * half_sin, y * half_sin, z * half_sin};
    out[RotationEncoding::AxisAngle] = {x * turn.angle, y * turn.angle, z * turn.angle};
    out[RotationEncoding::Rot6d] = {m[0], m[3], m[6], m[1], m[4], m[7]};
    out[RotationEncoding::Rot6dRowmajor] = {m[0], m[1], m[3], m[4], m[6], m[7]};
    out[RotationEncoding::EulerXyz] = {std::atan2(m[7], m[8]), pitch, std::atan2(m[3], m[0])};
    return std::pair{out, std::cos(pitch)};
  };
  auto angle_gap = [](double a, double b) { return std::fabs(std::remainder(a - b, 2 * M_PI)); };
  int compared = 0;
  for (const Turn& turn : turns) {
    const auto [expected, cos_pitch] = forms(turn);
    const bool half_turn = turn.angle == M_PI;
    for (RotationEncoding from : kAll) {
      const auto& exact = expected.at(from);
      const std::vector<float> input(exact.begin(), exact.end());
      for (RotationEncoding to : kAll) {
        if (from == to || (to == RotationEncoding::EulerXyz && cos_pitch < 0.05)) continue;
        const auto got = convert_rotation(input, from, to);
        ASSERT_TRUE(got);
        const auto& want = expected.at(to);
        ASSERT_EQ(got->size(), want.size());
        const std::string where = fmt::format("{} degrees about ({:.3f}, {:.3f}, {:.3f}), {} -> {}",
                                              turn.angle * 180 / M_PI, turn.axis[0], turn.axis[1], turn.axis[2],
                                              rotation_encoding_name(from), rotation_encoding_name(to));
        const bool signed_freely = to == RotationEncoding::QuatXyzw || to == RotationEncoding::QuatWxyz ||
                                   (to == RotationEncoding::AxisAngle && half_turn);
        double tolerance = 2e-5;
        if (to == RotationEncoding::AxisAngle && !half_turn) tolerance = M_PI * axis_angle_tolerance(turn.angle);
        double same = 0, flipped = 0;
        for (std::size_t k = 0; k < want.size(); ++k) {
          const double gap = to == RotationEncoding::EulerXyz ? angle_gap((*got)[k], want[k])
                                                              : std::fabs((*got)[k] - want[k]);
          same = std::max(same, gap);
          flipped = std::max(flipped, std::fabs((*got)[k] + want[k]));
        }
        EXPECT_LT(signed_freely ? std::min(same, flipped) : same, tolerance)
            << where << ": got " << fmt::format("{}", fmt::join(*got, ", "));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 2000);
}

// Turns just short of a half turn, in every encoding, converted to every other: the result
// must be the same rotation. The closed axis-angle formula divides the 32-bit antisymmetric
// part by 2 sin(angle), which there is rounding noise over almost nothing.
TEST(Rotation, TurnsWithinAHundredthOfAHalfTurnStayTheSameRotationInEveryPair) {
  std::mt19937 rng(11);  // test data only
  std::normal_distribution<double> normal;
  auto exact_forms = [](double angle, const std::array<double, 3>& axis) {
    const auto [x, y, z] = axis;
    const double s = std::sin(angle), c = std::cos(angle), t = 1 - c;
    const std::array<double, 9> m = {t * x * x + c,     t * x * y - s * z, t * x * z + s * y,  //
                                     t * x * y + s * z, t * y * y + c,     t * y * z - s * x,  //
                                     t * x * z - s * y, t * y * z + s * x, t * z * z + c};
    const double half_sin = std::sin(angle / 2), half_cos = std::cos(angle / 2);
    std::map<RotationEncoding, std::vector<float>> out;
    auto narrow = [](std::initializer_list<double> v) { return std::vector<float>(v.begin(), v.end()); };
    out[RotationEncoding::QuatXyzw] = narrow({x * half_sin, y * half_sin, z * half_sin, half_cos});
    out[RotationEncoding::QuatWxyz] = narrow({half_cos, x * half_sin, y * half_sin, z * half_sin});
    out[RotationEncoding::AxisAngle] = narrow({x * angle, y * angle, z * angle});
    out[RotationEncoding::Rot6d] = narrow({m[0], m[3], m[6], m[1], m[4], m[7]});
    out[RotationEncoding::Rot6dRowmajor] = narrow({m[0], m[1], m[3], m[4], m[6], m[7]});
    out[RotationEncoding::EulerXyz] = narrow({std::atan2(m[7], m[8]), std::asin(std::clamp(-m[6], -1.0, 1.0)),
                                              std::atan2(m[3], m[0])});
    return std::pair{out, m};
  };
  std::map<std::string, int> failures;
  std::string first_failure;
  int compared = 0;
  for (double gap : {1e-2, 3e-3, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7}) {
    for (int i = 0; i < 300; ++i) {
      std::array<double, 3> axis = {normal(rng), normal(rng), normal(rng)};
      const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
      for (double& v : axis) v /= length;
      const auto [forms, truth] = exact_forms(M_PI - gap, axis);
      // Near gimbal lock the Euler angles carry few digits of roll and yaw; those are a
      // separate matter, covered above.
      const double cos_pitch = std::sqrt(std::max(0.0, 1 - truth[6] * truth[6]));
      for (RotationEncoding from : kAll) {
        for (RotationEncoding to : kAll) {
          if ((from == RotationEncoding::EulerXyz || to == RotationEncoding::EulerXyz) && cos_pitch < 0.05) continue;
          const auto got = convert_rotation(forms.at(from), from, to);
          ASSERT_TRUE(got);
          const RotationMatrix m = rotation_to_matrix(*got, to);
          double worst = 0;
          for (int k = 0; k < 9; ++k) worst = std::max(worst, std::fabs(m[k] - truth[k]));
          ++compared;
          if (worst < 2e-5) continue;
          const std::string pair = fmt::format("{} -> {}", rotation_encoding_name(from), rotation_encoding_name(to));
          if (failures[pair]++ == 0 && first_failure.empty()) {
            first_failure = fmt::format("{}: pi - {} about ({:.3f}, {:.3f}, {:.3f}) gives {}, matrix error {}", pair,
                                        gap, axis[0], axis[1], axis[2], fmt::join(*got, ", "), worst);
          }
        }
      }
    }
  }
  // The turn a user met: 180 - 0.0006 degrees read as euler_xyz came out as a turn of about
  // 10 degrees.
  const std::array<double, 3> met_axis = {-0.653, -0.604, 0.456};
  const double met_length = std::hypot(met_axis[0], met_axis[1], met_axis[2]);
  const auto [met_forms, met_truth] =
      exact_forms(M_PI - 0.0006 * M_PI / 180,
                  {met_axis[0] / met_length, met_axis[1] / met_length, met_axis[2] / met_length});
  const auto met = convert_rotation(met_forms.at(RotationEncoding::EulerXyz), RotationEncoding::EulerXyz,
                                    RotationEncoding::AxisAngle);
  ASSERT_TRUE(met);
  EXPECT_NEAR(std::hypot((*met)[0], (*met)[1], (*met)[2]), M_PI, 1e-4) << fmt::format("{}", fmt::join(*met, ", "));
  EXPECT_TRUE(failures.empty()) << failures.size() << " pairs fail, first: " << first_failure << "; counts "
                                << fmt::format("{}", failures);
  EXPECT_GT(compared, 50000);
}

// Near gimbal lock the Euler angles still come from the same closed formulas, however few
// digits the entries scaled by cos(pitch) carry there.
TEST(Rotation, EulerAnglesNearGimbalLockFollowTheClosedFormulas) {
  for (float pitch : {1.5f, 1.56f, 1.57f, -1.5703f}) {
    const std::vector<float> euler = {0.3f, pitch, -1.1f};
    const RotationMatrix m = rotation_to_matrix(euler, RotationEncoding::EulerXyz);
    const double x = std::clamp(-static_cast<double>(m[6]), -1.0, 1.0);
    ASSERT_GT(std::sqrt(1 - x * x), 1e-8);
    const std::vector<float> expected = {static_cast<float>(std::atan2(double{m[7]}, double{m[8]})),
                                         static_cast<float>(std::asin(x)),
                                         static_cast<float>(std::atan2(double{m[3]}, double{m[0]}))};
    EXPECT_EQ(matrix_to_rotation(m, RotationEncoding::EulerXyz), expected) << "pitch " << pitch;
  }
}

// The two conversions a user met: an Euler yaw of -2.7 and a 160-degree turn about -x, both
// past 150 degrees, read back as the short rotation rather than 2 pi minus it.
TEST(Rotation, TurnsPast150DegreesKeepTheirSign) {
  auto yaw = convert_rotation(std::vector<float>{0, 0, -2.7f}, RotationEncoding::EulerXyz, RotationEncoding::AxisAngle);
  ASSERT_TRUE(yaw);
  EXPECT_NEAR((*yaw)[2], -2.7, 1e-5);
  const float angle = static_cast<float>(160 * M_PI / 180);
  const std::vector<float> about_minus_x = {1, 0, 0, 0, std::cos(angle), -std::sin(angle)};
  auto turn = convert_rotation(about_minus_x, RotationEncoding::Rot6d, RotationEncoding::AxisAngle);
  ASSERT_TRUE(turn);
  EXPECT_NEAR((*turn)[0], -2.7925, 1e-4);
}

TEST(Rotation, WorkedCases) {
  auto conv = [](std::vector<float> v, RotationEncoding a, RotationEncoding b) { return *convert_rotation(v, a, b); };
  EXPECT_EQ(conv({1, 0, 0, 0}, RotationEncoding::QuatWxyz, RotationEncoding::QuatXyzw), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(conv({1, 0, 0, 0}, RotationEncoding::QuatWxyz, RotationEncoding::AxisAngle), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(conv({0, 0, 0, 0}, RotationEncoding::QuatXyzw, RotationEncoding::Rot6d), (std::vector<float>{1, 0, 0, 0, 1, 0}));
  auto q = conv({0, 0, 1.5707963f}, RotationEncoding::AxisAngle, RotationEncoding::QuatXyzw);
  EXPECT_NEAR(q[2], 0.70710678, 1e-6);
  EXPECT_NEAR(q[3], 0.70710678, 1e-6);
  auto half = conv({1, 0, 0, 0, -1, 0}, RotationEncoding::Rot6d, RotationEncoding::AxisAngle);
  EXPECT_NEAR(half[0], 3.14159265, 1e-6);
  EXPECT_EQ(half[1], 0.0f);
  const std::vector<float> lock = {0, 1.5707964f, 0};
  EXPECT_EQ(conv(lock, RotationEncoding::EulerXyz, RotationEncoding::EulerXyz), lock);
  auto back = conv(conv(lock, RotationEncoding::EulerXyz, RotationEncoding::Rot6d), RotationEncoding::Rot6d, RotationEncoding::EulerXyz);
  EXPECT_EQ(back[2], 0.0f);
  // Same encoding copies unnormalised; another order normalises through the matrix.
  EXPECT_EQ(conv({0, 0, 0, 2}, RotationEncoding::QuatXyzw, RotationEncoding::QuatXyzw), (std::vector<float>{0, 0, 0, 2}));
  EXPECT_EQ(conv({0, 0, 0, 2}, RotationEncoding::QuatXyzw, RotationEncoding::QuatWxyz), (std::vector<float>{1, 0, 0, 0}));
  EXPECT_EQ(convert_rotation(std::vector<float>{0, 0, 1}, RotationEncoding::QuatXyzw, RotationEncoding::Rot6d).error(),
            "expected 4-element quat_xyzw rotation, got shape (3,)");
  // Post-rotation by a quarter turn about z composes on the right.
  const RotationMatrix quarter = rotation_to_matrix(std::vector<float>{0, 0, 1.5707964f}, RotationEncoding::AxisAngle);
  auto composed = convert_rotation_post_rotate(std::vector<float>{0, 0, 0, 1}, RotationEncoding::QuatXyzw,
                                               RotationEncoding::AxisAngle, quarter);
  ASSERT_TRUE(composed);
  EXPECT_NEAR((*composed)[2], 1.5707964, 1e-6);
}

}  // namespace
}  // namespace tovrel::adapters
