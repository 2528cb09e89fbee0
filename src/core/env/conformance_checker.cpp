/*
 * Checks each value against its space under one fixed policy, failing on a rejection and logging
 * warnings. A shared set of reported (kind, path) pairs, guarded by a mutex, keeps each warning to
 * one report for the checker's life.
 */
#include "core/env/conformance_checker.hpp"

#include "base/log.hpp"

namespace tovrel::core {

namespace {
constexpr std::string_view log_target = "tovrel_core::conformance";
}  // namespace

ConformanceChecker ConformanceChecker::from_env() { return ConformanceChecker(validation_policy_from_env()); }

ConformanceChecker::ConformanceChecker(ConformanceChecker&& other) noexcept : policy_(other.policy_) {
  // The source's mutex is held while its set is taken. This object's mutex is a fresh one, since a
  // std::mutex cannot be moved.
  std::lock_guard lock(other.mutex_);
  reported_ = std::move(other.reported_);
}

std::expected<void, EnvFailure> ConformanceChecker::check_values(const SpaceSpec& space,
                                                                 std::span<const ValueTree> values,
                                                                 std::string_view kind,
                                                                 ConformanceWarnings& warnings) const {
  // Warnings from values before a rejected one have already been appended to `warnings` when the
  // failure returns.
  for (const ValueTree& value : values) {
    PolicyVerdict verdict = check_value_with_policy(policy_, space, value);
    switch (verdict.kind) {
      case PolicyVerdict::Kind::Accept:
        break;
      case PolicyVerdict::Kind::Reject: {
        // Actions map to InvalidAction; any other kind, observations included, maps to Internal.
        const EnvErrorCode code = kind == conformance_action_kind ? EnvErrorCode::InvalidAction : EnvErrorCode::Internal;
        return std::unexpected(EnvFailure::from_code(code, verdict.error->to_string()));
      }
      case PolicyVerdict::Kind::Warn: {
        const ValidationError& error = *verdict.error;
        // A (kind, path) already reported skips both the log line and the appended warning.
        if (!record(kind, error.label)) break;
        std::string detail = error.to_string();
        // Paths hold the environment's own Dict keys, so they are escaped for the log line.
        TOVREL_WARN(log_target, "value breaks its space", log::field("kind", kind),
                    log::field("path", log::escape_for_log(error.label)),
                    log::field("detail", log::escape_for_log(detail)));
        warnings.push_back(ConformanceWarning{std::string(kind), error.label, std::move(detail)});
        break;
      }
    }
  }
  return {};
}

bool ConformanceChecker::record(std::string_view kind, const std::string& path) const {
  std::lock_guard lock(mutex_);
  // `.second` is true only when the pair is inserted: the first ("action", "$.x") returns true,
  // and a repeat returns false.
  return reported_.emplace(std::string(kind), path).second;
}

std::size_t ConformanceChecker::reported_count() const {
  std::lock_guard lock(mutex_);
  return reported_.size();
}

}  // namespace tovrel::core
