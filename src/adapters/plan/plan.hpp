// Adapter plans, the front door of src/adapters/plan: `resolve` (environment tags and spaces
// against a model spec), the plan's layout, and its read-only queries and description.
#pragma once

#include "adapters/plan/adapter_plan.hpp"
#include "adapters/plan/plan_queries.hpp"
#include "adapters/plan/resolve.hpp"
