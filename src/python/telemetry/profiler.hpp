// Per-component phase profiling: a `Profiler` collects samples (duration and bytes) per
// phase name and reports one "profiling summary" event per phase, at most once. Shared by
// reference counting among a component's tasks; `record` and `report` are thread-safe. With
// profiling off, `record` returns at once and a `PhaseTimer` costs one clock read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::telemetry {

struct PhaseStats {
  std::uint64_t count = 0;
  std::chrono::nanoseconds total{0};
  std::optional<std::chrono::nanoseconds> min;
  std::chrono::nanoseconds max{0};
  std::uint64_t total_bytes = 0;
};

class Profiler {
 public:
  // Enabled when TOVREL_PROFILE_PHASES or TOVREL_PROFILE is a switch word at this moment.
  static std::shared_ptr<Profiler> create(std::string_view role);
  // For tests and components that decide for themselves.
  static std::shared_ptr<Profiler> create(std::string_view role, bool enabled);

  bool enabled() const noexcept { return enabled_; }
  const std::string& role() const noexcept { return role_; }

  void record(std::string_view phase, std::chrono::nanoseconds duration, std::uint64_t bytes);
  // Emits "profiling summary" (target "_tovrel::telemetry", INFO) for each phase in byte
  // order of its name; later calls do nothing.
  void report();
  bool reported() const noexcept { return reported_.load(std::memory_order_acquire); }
  std::map<std::string, PhaseStats, std::less<>> snapshot() const;

 private:
  Profiler(std::string_view role, bool enabled) : role_(role), enabled_(enabled) {}

  std::string role_;
  bool enabled_;
  mutable std::mutex mutex_;
  std::map<std::string, PhaseStats, std::less<>> phases_;
  std::atomic<bool> reported_{false};
};

// One running measurement of a phase. Finish it once; a timer dropped unfinished still
// records its sample with the bytes set so far.
class PhaseTimer {
 public:
  PhaseTimer(std::shared_ptr<Profiler> profiler, std::string_view phase);
  ~PhaseTimer();
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  PhaseTimer(PhaseTimer&& other) noexcept;
  PhaseTimer& operator=(PhaseTimer&&) = delete;

  void set_bytes(std::uint64_t bytes) noexcept { bytes_ = bytes; }
  // Records the sample and returns the elapsed time (zero without a start instant).
  std::chrono::nanoseconds finish(std::uint64_t bytes);

 private:
  std::shared_ptr<Profiler> profiler_;
  std::string_view phase_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace tovrel::telemetry
