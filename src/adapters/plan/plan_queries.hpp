// Read-only questions to a resolved plan: its frame windows and history keys, the top-level
// observation keys it reads, its description text and its advisories. Pure; any thread.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/plan/adapter_plan.hpp"

namespace tovrel::adapters {

std::vector<std::string> history_keys(const AdapterPlan& plan);
// (key, span, frame bytes) per window, in window order.
std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> history_window_rows(const AdapterPlan& plan);
std::set<std::string> history_key_set(const AdapterPlan& plan);
std::set<std::string> referenced_obs_keys(const AdapterPlan& plan);

std::string describe_plan(const AdapterPlan& plan);
// describe_plan, then "dropped:" and one indented line per dropped note.
std::string describe(const AdapterPlan& plan);
std::vector<Advisory> collect_advisories(const AdapterPlan& plan);
// The dropped notes, the resolution notes, then the computed advisories.
std::vector<Advisory> advisories(const AdapterPlan& plan);

}  // namespace tovrel::adapters
