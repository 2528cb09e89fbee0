// One non-fatal adapter note: a message and a severity. "info" for benign hints (an
// authoring nudge, a requested lossy step), "caution" when the adapter substituted or
// fabricated model-visible data. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::adapters {

enum class AdvisorySeverity : std::uint8_t { Info = 0, Caution = 1 };

inline std::string_view severity_name(AdvisorySeverity severity) noexcept {
  return severity == AdvisorySeverity::Caution ? "caution" : "info";
}

struct Advisory {
  std::string message;
  AdvisorySeverity severity = AdvisorySeverity::Info;
  friend bool operator==(const Advisory&, const Advisory&) = default;
};

}  // namespace tovrel::adapters
