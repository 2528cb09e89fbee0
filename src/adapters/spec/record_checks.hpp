// The checks that end the reading of a record: what the key-by-key rules cannot see
// (duplicate roles in a layout, fills that nothing uses, constant parts with conversions, an
// empty state input, a custom encoding with no direction, a post_rotate that is no proper
// rotation). Each gives nothing or the one message that fails the read. Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

struct ActionWire;
struct FieldWire;
struct SplitLayoutWire;
struct StateWire;
struct StatePart;

using CheckFailure = std::optional<std::string>;

CheckFailure check_action_layout(const ActionWire& action);
CheckFailure check_state_field(const FieldWire& field);
CheckFailure check_split_layout(const std::vector<FieldWire>& fields);
CheckFailure check_state_input(const StateWire& state);
CheckFailure check_state_part(const StatePart& part);
CheckFailure check_custom_encoding(const CustomEncoding& encoding);
CheckFailure check_post_rotate(const RotationLiteralWire& literal);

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

}  // namespace tovrel::adapters
