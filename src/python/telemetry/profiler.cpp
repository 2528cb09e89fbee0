/*
 * Collects timing statistics per phase in a Profiler shared by PhaseTimers, and logs them as
 * summary lines. A PhaseTimer notes the steady-clock start when built and, on finish or
 * destruction, hands the elapsed time and byte count to Profiler::record. record folds them into a
 * PhaseStats keyed by phase name under the mutex. report emits one info line per phase, at most
 * once per profiler, and snapshot copies the table. A disabled profiler records and reports
 * nothing.
 */
#include "python/telemetry/profiler.hpp"

#include <utility>

#include "base/float_text.hpp"
#include "base/log.hpp"
#include "python/telemetry/process_telemetry.hpp"

namespace tovrel::telemetry {
namespace {

// Splits whole seconds from the remainder before converting; 1.5 s becomes 1 s plus 500000000 ns,
// giving (1 + 0.5) * 1e3 = 1500.0.
double milliseconds(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1e3;
}

log::Field float_field(std::string_view name, double value) {
  return log::Field{std::string(name), format_shortest_with_point(value), false};
}

}  // namespace

std::shared_ptr<Profiler> Profiler::create(std::string_view role) { return create(role, profiling_enabled()); }

std::shared_ptr<Profiler> Profiler::create(std::string_view role, bool enabled) {
  return std::shared_ptr<Profiler>(new Profiler(role, enabled));
}

void Profiler::record(std::string_view phase, std::chrono::nanoseconds duration, std::uint64_t bytes) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  auto found = phases_.find(phase);
  // The transparent comparator lets a string_view look up the map, so a std::string key is built
  // only for a new phase.
  if (found == phases_.end()) found = phases_.emplace(std::string(phase), PhaseStats{}).first;
  PhaseStats& stats = found->second;
  stats.count += 1;
  stats.total += duration;
  // min is optional, so the first sample always sets it; max needs no such case because any longer
  // duration replaces it.
  if (!stats.min || *stats.min > duration) stats.min = duration;
  if (stats.max < duration) stats.max = duration;
  stats.total_bytes += bytes;
}

void Profiler::report() {
  if (!enabled_) return;
  // The exchange lets only the first report call through, even with concurrent or repeated calls.
  if (reported_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(mutex_);
  for (const auto& [phase, stats] : phases_) {
    // The level is checked per phase, so a filter change during the loop takes effect for the
    // remaining lines.
    if (!log::enabled(kTelemetryTarget, log::Level::info)) continue;
    const double total_ms = milliseconds(stats.total);
    const double count = static_cast<double>(stats.count);
    log::emit(kTelemetryTarget, log::Level::info, "profiling summary",
              {log::field("process_role", role_), log::field("phase", phase), log::field("count", stats.count),
               float_field("total_ms", total_ms), float_field("avg_ms", stats.count == 0 ? 0.0 : total_ms / count),
               float_field("min_ms", stats.min ? milliseconds(*stats.min) : 0.0),
               float_field("max_ms", milliseconds(stats.max)), log::field("total_bytes", stats.total_bytes),
               float_field("avg_bytes", stats.count == 0 ? 0.0 : static_cast<double>(stats.total_bytes) / count)});
  }
}

std::map<std::string, PhaseStats, std::less<>> Profiler::snapshot() const {
  std::lock_guard lock(mutex_);
  return phases_;
}

PhaseTimer::PhaseTimer(std::shared_ptr<Profiler> profiler, std::string_view phase)
    : profiler_(std::move(profiler)), phase_(phase), start_(std::chrono::steady_clock::now()) {}

// The moved-from timer is marked finished, so its destructor records nothing and the phase is
// recorded once.
PhaseTimer::PhaseTimer(PhaseTimer&& other) noexcept
    : profiler_(std::move(other.profiler_)),
      phase_(other.phase_),
      start_(other.start_),
      bytes_(other.bytes_),
      finished_(std::exchange(other.finished_, true)) {}

// A timer that was moved from, already finished, or has no start or no profiler records nothing
// here.
PhaseTimer::~PhaseTimer() {
  if (!finished_ && start_ && profiler_) finish(bytes_);
}

// finished_ is set before anything else, so a finished timer's destructor does not record again; a
// second explicit finish still records a second sample.
std::chrono::nanoseconds PhaseTimer::finish(std::uint64_t bytes) {
  finished_ = true;
  if (!start_ || !profiler_) return std::chrono::nanoseconds{0};
  bytes_ = bytes;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *start_);
  profiler_->record(phase_, elapsed, bytes);
  return elapsed;
}

}  // namespace tovrel::telemetry
