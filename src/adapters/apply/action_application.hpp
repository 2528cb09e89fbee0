// A model action (any numeric value tree) to the flat float32 env action, following the
// plan's action part. All arithmetic in binary32; the plan is only read, so calls may run
// at once from several threads.
#pragma once

#include <expected>
#include <string>

#include "adapters/payload/payload_value.hpp"
#include "adapters/plan/action_plan.hpp"

namespace tovrel::adapters {

std::expected<Tensor, std::string> apply_action_plan(const ActionPlan& plan, const PayloadValue& action);

}  // namespace tovrel::adapters
