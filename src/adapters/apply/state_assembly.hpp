// Evaluates one state input on one observation: each piece read, sliced, turned, selected
// and mapped in binary32, the pieces concatenated, padded, cast, reshaped and delivered as a
// tensor or a flat list of numbers. Pure; any thread.
#pragma once

#include <expected>
#include <string>

#include "adapters/payload/payload_value.hpp"
#include "adapters/plan/state_input_plan.hpp"

namespace tovrel::adapters {

std::expected<PayloadValue, std::string> assemble_state(const StateInputPlan& plan,
                                                        const ObservationMap& observation);

}  // namespace tovrel::adapters
