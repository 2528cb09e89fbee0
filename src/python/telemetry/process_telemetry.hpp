// Process-wide logging set-up on the first client, server or model worker, and the profiling
// switches. Nothing here runs at import; nothing here fails or raises. Thread-safe: the
// installation runs once, concurrent first callers wait for it.
#pragma once

#include <string_view>

namespace tovrel::telemetry {

inline constexpr std::string_view kTelemetryTarget = "_tovrel::telemetry";

// Installs logging once (filter from TOVREL_LOG, "info" when unset or unparsable; ANSI
// styling unless NO_COLOR is non-empty), then logs "Tovrel profiling enabled" with
// `process_role` when profiling is on (switches read afresh at every call).
void init_process_telemetry(std::string_view role);
// The once-only body behind the first init_process_telemetry.
void install_logging();

// True only for "1", "on", "ON", "yes", "YES", "true", "TRUE"; unset or anything else is false.
bool env_flag(const char* variable);
// env_flag of TOVREL_PROFILE_PHASES or of TOVREL_PROFILE.
bool profiling_enabled();

// Whether `spec` is a complete filter: comma-separated levels or "target=level" pairs.
bool is_valid_filter(std::string_view spec);
// The decisions of install_logging from the variables' values (null when unset): the filter
// text to install, and whether lines are styled.
std::string_view filter_from_environment(const char* value);
bool ansi_from_environment(const char* no_color);

}  // namespace tovrel::telemetry
