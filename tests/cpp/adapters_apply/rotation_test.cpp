// Rotation conversions: every pair of encodings round-trips random rotations, plus the
// worked degenerate and branch cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "adapters/apply/rotation.hpp"

namespace tovrel::adapters {
namespace {

// The six encodings are each used as both source and target, so every random rotation is checked
// through all 36 ordered pairs, including each encoding to itself.
constexpr RotationEncoding kAll[] = {RotationEncoding::QuatXyzw, RotationEncoding::QuatWxyz, RotationEncoding::AxisAngle,
                                 RotationEncoding::Rot6d,    RotationEncoding::Rot6dRowmajor, RotationEncoding::EulerXyz};

TEST(Rotation, TenThousandRandomRotationsRoundTripThroughEveryPair) {
  // A fixed seed makes every run draw the same ten thousand quaternions, so a failure reproduces
  // exactly.
  std::mt19937 rng(7);  // test data only
  std::normal_distribution<float> normal;
  double worst = 0.0;
  for (int i = 0; i < 10000; ++i) {
    const float q[4] = {normal(rng), normal(rng), normal(rng), normal(rng)};
    // The reference is a matrix, so the start value for each encoding is that encoding's own form
    // of one rotation.
    const RotationMatrix truth = rotation_to_matrix(q, RotationEncoding::QuatXyzw);
    for (RotationEncoding from : kAll) {
      const std::vector<float> start = matrix_to_rotation(truth, from);
      for (RotationEncoding to : kAll) {
        // Results are compared as matrices, not raw values, because q and -q, or two Euler
        // branches, give the same rotation.
        auto there = convert_rotation(start, from, to);
        ASSERT_TRUE(there);
        ASSERT_EQ(there->size(), rotation_value_count(to));
        auto back = convert_rotation(*there, to, from);
        ASSERT_TRUE(back);
        const RotationMatrix got = rotation_to_matrix(*back, from);
        // The intermediate value is checked as well as the round trip, so a pair of conversions
        // that err in opposite ways cannot hide each other.
        const RotationMatrix mid = rotation_to_matrix(*there, to);
        for (int k = 0; k < 9; ++k) {
          // The worst absolute error over every matrix entry, sample and pair is kept, so a single
          // bad case fails the test.
          worst = std::max({worst, std::fabs(double(got[k]) - truth[k]), std::fabs(double(mid[k]) - truth[k])});
        }
      }
    }
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(Rotation, WorkedCases) {
  // The lambda dereferences the result without checking it, so each worked case here must convert
  // successfully.
  auto conv = [](std::vector<float> v, RotationEncoding a, RotationEncoding b) { return *convert_rotation(v, a, b); };
  EXPECT_EQ(conv({1, 0, 0, 0}, RotationEncoding::QuatWxyz, RotationEncoding::QuatXyzw), (std::vector<float>{0, 0, 0, 1}));
  // The identity gives a zero axis-angle vector rather than failing on a zero-length axis.
  EXPECT_EQ(conv({1, 0, 0, 0}, RotationEncoding::QuatWxyz, RotationEncoding::AxisAngle), (std::vector<float>{0, 0, 0}));
  // An all-zero quaternion is accepted and comes out as the identity, the first two basis vectors.
  EXPECT_EQ(conv({0, 0, 0, 0}, RotationEncoding::QuatXyzw, RotationEncoding::Rot6d), (std::vector<float>{1, 0, 0, 0, 1, 0}));
  // A quarter turn about z gives z and w both equal to sin(pi/4) = cos(pi/4), about 0.7071.
  auto q = conv({0, 0, 1.5707963f}, RotationEncoding::AxisAngle, RotationEncoding::QuatXyzw);
  EXPECT_NEAR(q[2], 0.70710678, 1e-6);
  EXPECT_NEAR(q[3], 0.70710678, 1e-6);
  // Keeping x and flipping y is a half turn about x: the angle-pi branch must give axis (1, 0, 0)
  // times pi, with the y term exactly zero.
  auto half = conv({1, 0, 0, 0, -1, 0}, RotationEncoding::Rot6d, RotationEncoding::AxisAngle);
  EXPECT_NEAR(half[0], 3.14159265, 1e-6);
  EXPECT_EQ(half[1], 0.0f);
  // A pitch of pi/2 is the gimbal-lock case for XYZ Euler angles.
  const std::vector<float> lock = {0, 1.5707964f, 0};
  EXPECT_EQ(conv(lock, RotationEncoding::EulerXyz, RotationEncoding::EulerXyz), lock);
  // Through the matrix, the locked case splits its angle with the third Euler angle set to exactly
  // zero.
  auto back = conv(conv(lock, RotationEncoding::EulerXyz, RotationEncoding::Rot6d), RotationEncoding::Rot6d, RotationEncoding::EulerXyz);
  EXPECT_EQ(back[2], 0.0f);
  // Same encoding copies unnormalised; another order normalises through the matrix.
  EXPECT_EQ(conv({0, 0, 0, 2}, RotationEncoding::QuatXyzw, RotationEncoding::QuatXyzw), (std::vector<float>{0, 0, 0, 2}));
  // {0, 0, 0, 2} is scaled to w = 1 and then reordered, giving {1, 0, 0, 0} in wxyz.
  EXPECT_EQ(conv({0, 0, 0, 2}, RotationEncoding::QuatXyzw, RotationEncoding::QuatWxyz), (std::vector<float>{1, 0, 0, 0}));
  EXPECT_EQ(convert_rotation(std::vector<float>{0, 0, 1}, RotationEncoding::QuatXyzw, RotationEncoding::Rot6d).error(),
            "expected 4-element quat_xyzw rotation, got shape (3,)");
  // Post-rotation by a quarter turn about z composes on the right.
  const RotationMatrix quarter = rotation_to_matrix(std::vector<float>{0, 0, 1.5707964f}, RotationEncoding::AxisAngle);
  // Post-rotating the identity by the quarter turn must give that quarter turn, pi/2 about z.
  auto composed = convert_rotation_post_rotate(std::vector<float>{0, 0, 0, 1}, RotationEncoding::QuatXyzw,
                                               RotationEncoding::AxisAngle, quarter);
  ASSERT_TRUE(composed);
  EXPECT_NEAR((*composed)[2], 1.5707964, 1e-6);
}

}  // namespace
}  // namespace tovrel::adapters
