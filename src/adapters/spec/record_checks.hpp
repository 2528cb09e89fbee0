// The checks that end the reading of a record: what the key-by-key rules cannot see
// (duplicate roles in a layout, fills that nothing uses, constant parts with conversions, an
// empty state input, a custom encoding with no direction, a post_rotate that is no proper
// rotation). Each gives nothing or the one message that fails the read. Pure; any thread.
#pragma once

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

}  // namespace tovrel::adapters
