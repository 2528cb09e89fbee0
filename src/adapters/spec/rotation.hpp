// Rotations as flat binary32 lists in six encodings, and 3x3 row-major matrices of binary32
// (v' = R v, Hamilton quaternions, R = Rz(yaw) Ry(pitch) Rx(roll) for euler_xyz). Where the
// formulas call for it the arithmetic runs in binary64 and rounds once; the rest stays in
// binary32, so results are reproducible bit for bit. The one home of the rotation maths:
// the post_rotate record check and state-part resolution read rotation literals here, state
// assembly and action application convert rotations here. Pure functions; any thread.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

// A 3x3 rotation matrix of 32-bit floats, row-major; its columns are the images of the axes.
using RotationMatrix = std::array<float, 9>;

// The matrix of a rotation given in one of the six encodings. The caller gives exactly the
// encoding's number of values. Quaternions are normalised (norm <= 1e-8: identity); an
// axis-angle of length <= 1e-8 is the identity; 6D encodings go through Gram-Schmidt.
RotationMatrix rotation_to_matrix(std::span<const float> values, RotationEncoding encoding);

// The matrix of a rotation literal: 6D literals take their two columns as written (no
// normalisation, so a literal that is not orthonormal stays so); the others go through
// rotation_to_matrix. The caller gives exactly the encoding's number of values.
RotationMatrix parse_rotation_literal(std::span<const double> values, RotationEncoding encoding);

// Axis-angle comes from the trace and the antisymmetric part, except within about 2.6 degrees
// of a half turn, where it comes from the quaternion (w >= 0, so the angle stays at most pi).
std::vector<float> matrix_to_rotation(const RotationMatrix& matrix, RotationEncoding encoding);
// The sign is the one its branch gives: w may come out negative.
std::array<float, 4> matrix_to_quat_xyzw(const RotationMatrix& matrix);
// A quaternion with w < 0 gives an angle above pi, as the formula reads it.
std::array<float, 3> quat_to_axis_angle(std::array<float, 4> xyzw);

// "expected {n}-element {from} rotation, got shape ({m},)" when the count is wrong; the same
// encoding gives the values back as they are.
std::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values,
                                                                RotationEncoding from, RotationEncoding to);
// Composes with a fixed post-rotation (R * P) when one is given; always through the matrix.
std::expected<std::vector<float>, std::string> convert_rotation_post_rotate(
    std::span<const float> values, RotationEncoding from, RotationEncoding to,
    const std::optional<RotationMatrix>& post_rotate);

}  // namespace tovrel::adapters
