// Rotations as flat binary32 lists in six encodings, converted through 3x3 row-major
// matrices (v' = R v, Hamilton quaternions, R = Rz(yaw) Ry(pitch) Rx(roll) for euler_xyz).
// Where the formulas call for it the arithmetic runs in binary64 and rounds once; the rest
// stays in binary32, so results are reproducible bit for bit. Pure functions.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/spec/record_checks.hpp"
#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

// rotation_to_matrix and RotationMatrix come with the rotation literals of the documents.
std::vector<float> matrix_to_rotation(const RotationMatrix& matrix, RotationEncoding encoding);
std::array<float, 4> matrix_to_quat_xyzw(const RotationMatrix& matrix);
std::array<float, 3> quat_to_axis_angle(std::array<float, 4> xyzw);

std::expected<std::vector<float>, std::string> convert_rotation(std::span<const float> values,
                                                                RotationEncoding from, RotationEncoding to);
// Composes with a fixed post-rotation (R * P) when one is given; always through the matrix.
std::expected<std::vector<float>, std::string> convert_rotation_post_rotate(
    std::span<const float> values, RotationEncoding from, RotationEncoding to,
    const std::optional<RotationMatrix>& post_rotate);

}  // namespace tovrel::adapters
