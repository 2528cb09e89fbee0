// Request-timing telemetry of one route: samples keyed by (operation, component, metric), each
// key with two bounded uniform reservoirs (the current window and the whole route, 8192
// values each), and their summaries (count, mean, p50, p95, p99 at index ceil(q·(n−1)) of the
// samples sorted in IEEE total order). `TelemetryRecorder` is shared by the route task and the
// window task behind its one mutex; recording is one map lookup and constant work.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "runtime/driver/runtime_error.hpp"

namespace tovrel::runtime {

enum class MetricUnit : std::uint8_t { ms = 0, bytes = 1, count = 2 };
std::string_view unit_name(MetricUnit unit);  // "ms", "bytes", "count"

// Milliseconds of a duration: (seconds + nanoseconds / 1e9) × 1e3.
double duration_ms(Duration duration);
double nanoseconds_ms(std::uint64_t nanoseconds);

class Reservoir {
 public:
  static constexpr std::size_t capacity = 8192;

  void offer(double value);
  void clear();  // keeps the storage and the generator state
  const std::vector<double>& samples() const { return samples_; }
  std::uint64_t seen() const { return seen_; }

 private:
  std::vector<double> samples_;
  std::uint64_t seen_ = 0;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

struct SampleSummary {
  double avg = 0;
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
};
std::optional<SampleSummary> summarize_samples(const std::vector<double>& values);

struct MetricSummary {
  std::string_view op;
  std::string_view component;
  std::string_view metric;
  MetricUnit unit = MetricUnit::ms;
  std::uint64_t count = 0;
  double avg = 0;
  double p50 = 0;
  double p95 = 0;
  double p99 = 0;
};

struct TelemetrySummary {
  std::vector<MetricSummary> metrics;  // in key order
  bool final = false;
};

// The stage timings of one environment or model reply as telemetry takes them.
struct RequestTiming {
  std::optional<std::uint64_t> endpoint_total_ns;
  std::uint64_t decode_ns = 0;  // the stage times and in_flight count only when not 0
  std::uint64_t user_ns = 0;
  std::uint64_t encode_ns = 0;
  std::uint64_t queue_ns = 0;
  std::uint64_t adapter_ns = 0;
  std::optional<std::uint64_t> lane_skew_ns;
  std::uint32_t in_flight = 0;
  std::optional<std::uint32_t> held_episodes;
  std::optional<std::uint64_t> held_state_bytes;
  std::optional<std::uint64_t> group_size;
};

class TelemetryRecorder {
 public:
  // Names are static texts: the recorder keeps views of them.
  void record(std::string_view op, std::string_view component, std::string_view metric, MetricUnit unit,
              double value);
  // One request: rpc.total, the endpoint stages present, request.bytes, response.bytes and
  // group.size, in that order, under one hold of the lock.
  void record_request(std::string_view op, std::string_view component, Duration elapsed,
                      const RequestTiming& timing, std::uint64_t request_bytes, std::uint64_t response_bytes);
  // The window's summary and the window cleared, under one hold of the lock.
  TelemetrySummary take_window();
  TelemetrySummary final_summary() const;

 private:
  using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
  struct Slot {
    Reservoir window;
    Reservoir route;
    MetricUnit unit = MetricUnit::ms;
  };
  void record_locked(std::string_view op, std::string_view component, std::string_view metric, MetricUnit unit,
                     double value);
  TelemetrySummary summary_locked(bool final) const;

  // The same static texts come back on every record: their addresses find the slot without
  // comparing text. A text seen at a new address is looked up by value once (two copies of one
  // name share a slot) and remembered at that address too. Slots are never erased.
  struct AddressKey {
    const char* op;
    const char* component;
    const char* metric;
    std::size_t op_size;
    std::size_t component_size;
    std::size_t metric_size;
    bool operator==(const AddressKey&) const = default;
  };
  struct AddressHash {
    std::size_t operator()(const AddressKey& key) const noexcept;
  };

  mutable std::mutex mutex_;
  std::map<Key, Slot> slots_;
  std::unordered_map<AddressKey, Slot*, AddressHash> slots_by_address_;
};

}  // namespace tovrel::runtime
