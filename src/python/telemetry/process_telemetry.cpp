/*
 * Sets up process-wide logging from environment variables and decides whether profiling is on.
 * install_logging reads TOVREL_LOG through filter_from_environment and NO_COLOR through
 * ansi_from_environment, once per process. init_process_telemetry runs it on every call, then
 * checks the profiling flags and the info level before emitting one line.
 */
#include "python/telemetry/process_telemetry.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace tovrel::telemetry {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares after ASCII lower-casing, so "WARN", "Warn" and "warning" are all levels.
bool is_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower == "trace" || lower == "debug" || lower == "info" || lower == "warn" || lower == "warning" ||
         lower == "error" || lower == "off";
}

}  // namespace

// Empty parts are skipped, so "" and "info,,debug" pass. A part with '=' needs a non-empty target
// and a level on either side: "net = DEBUG" passes, "=info" and "net=loud" fail. Invalid UTF-8
// fails at once.
bool is_valid_filter(std::string_view spec) {
  if (!unicode::is_valid_utf8(spec)) return false;
  std::string_view rest = spec;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      const auto equals = part.find('=');
      if (equals == std::string_view::npos) {
        if (!is_level(part)) return false;
      } else if (trim(part.substr(0, equals)).empty() || !is_level(trim(part.substr(equals + 1)))) {
        return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

bool env_flag(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  for (const char* word : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) {
    if (std::strcmp(value, word) == 0) return true;
  }
  return false;
}

bool profiling_enabled() { return env_flag("TOVREL_PROFILE_PHASES") || env_flag("TOVREL_PROFILE"); }

// An unset or invalid filter falls back to "info" rather than failing.
std::string_view filter_from_environment(const char* value) {
  return value != nullptr && is_valid_filter(value) ? std::string_view(value) : std::string_view("info");
}

bool ansi_from_environment(const char* no_color) {
  // Only a non-empty, valid-text NO_COLOR turns styling off.
  return no_color == nullptr || *no_color == '\0' || !unicode::is_valid_utf8(no_color);
}

void install_logging() {
  // call_once makes concurrent first callers wait until the filter and styling are set.
  static std::once_flag once;
  std::call_once(once, [] {
    log::set_filter(filter_from_environment(std::getenv("TOVREL_LOG")));
    log::set_ansi(ansi_from_environment(std::getenv("NO_COLOR")) ? log::Ansi::always : log::Ansi::never);
  });
}

void init_process_telemetry(std::string_view role) {
  install_logging();
  if (!profiling_enabled()) return;
  if (!log::enabled(kTelemetryTarget, log::Level::info)) return;
  log::emit(kTelemetryTarget, log::Level::info, "Tovrel profiling enabled", {log::field("process_role", role)});
}

}  // namespace tovrel::telemetry
