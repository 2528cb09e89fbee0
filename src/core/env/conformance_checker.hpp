// `ConformanceChecker`: one endpoint's verdict on the values crossing it. Actions and
// observations are checked against their spaces under the endpoint's `ValidationPolicy`; a
// wrong form always fails the request, a soft finding (out of bounds, text limits) fails it
// under Strict, is reported under Warn and passes silently under Off. A warning is reported
// once per (kind, path) for the checker's whole life, in the reply info and in the log.
// Shared by all requests of an endpoint; any thread; the lock is held only to record a pair.
#pragma once

#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env/detail/endpoint_failure.hpp"
#include "spaces/spaces.hpp"

namespace tovrel::core {

inline constexpr std::string_view conformance_action_kind = "action";
inline constexpr std::string_view conformance_observation_kind = "observation";

struct ConformanceWarning {
  std::string kind;    // "action" or "observation"
  std::string path;    // the finding's path, rooted at "$"
  std::string detail;  // "{path}: {message}"

  friend bool operator==(const ConformanceWarning&, const ConformanceWarning&) = default;
};

// The new warnings of one request, in the order they occurred.
using ConformanceWarnings = std::vector<ConformanceWarning>;

class ConformanceChecker {
 public:
  explicit ConformanceChecker(ValidationPolicy policy) : policy_(policy) {}
  // The policy TOVREL_VALIDATION_POLICY names now ("strict", "off", else warn).
  static ConformanceChecker from_env();

  ConformanceChecker(const ConformanceChecker&) = delete;
  ConformanceChecker& operator=(const ConformanceChecker&) = delete;
  ConformanceChecker(ConformanceChecker&& other) noexcept;

  ValidationPolicy policy() const noexcept { return policy_; }

  // Checks the values in lane order and stops at the first failing one: InvalidAction
  // (recoverable) when `kind` is "action", Internal otherwise, with the finding's text.
  // Warnings whose (kind, path) is new are appended to `warnings`.
  std::expected<void, EnvFailure> check_values(const SpaceSpec& space, std::span<const ValueTree> values,
                                               std::string_view kind, ConformanceWarnings& warnings) const;

  // How many distinct (kind, path) pairs have been reported so far.
  std::size_t reported_count() const;

 private:
  // True when the pair was not reported before; records it.
  bool record(std::string_view kind, const std::string& path) const;

  ValidationPolicy policy_;
  mutable std::mutex mutex_;
  mutable std::set<std::pair<std::string, std::string>, std::less<>> reported_;
};

}  // namespace tovrel::core
