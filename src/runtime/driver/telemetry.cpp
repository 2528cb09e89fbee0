/*
 * Implements route telemetry: time conversions, a fixed-size reservoir sampler, percentile
 * summaries, and the recorder that files each sample into its key's window and route reservoirs.
 * record and record_request take the mutex and share record_locked, which finds a slot first by
 * the texts' addresses and, on a miss, by value. take_window and final_summary read the same slots
 * under that mutex. take_window also empties the window reservoirs, so each window summarizes only
 * what was recorded since the previous take.
 */
#include "runtime/driver/telemetry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tovrel::runtime {

std::string_view unit_name(MetricUnit unit) {
  switch (unit) {
    case MetricUnit::ms: return "ms";
    case MetricUnit::bytes: return "bytes";
    case MetricUnit::count: return "count";
  }
  // Reached only for a value outside the enumerators, which then reads as ms.
  return "ms";
}

double duration_ms(Duration duration) {
  const auto count = duration.count();
  // Whole seconds and the nanosecond remainder are converted separately, so the sub-second digits
  // are not rounded away on very large counts. For example, 1'500'000'000 ns gives 1 + 0.5 s,
  // which is 1500 ms.
  const auto seconds = count / 1'000'000'000;
  const auto nanoseconds = count % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9) * 1e3;
}

double nanoseconds_ms(std::uint64_t nanoseconds) {
  return (static_cast<double>(nanoseconds / 1'000'000'000) + static_cast<double>(nanoseconds % 1'000'000'000) / 1e9) *
         1e3;
}

void Reservoir::offer(double value) {
  ++seen_;
  // The first capacity values are kept as they arrive.
  if (samples_.size() < capacity) {
    samples_.push_back(value);
    return;
  }
  // An xorshift step and a multiply pick an index in [0, seen). The value replaces a sample only
  // when that index falls inside the reservoir, so the n-th value is kept with probability about
  // capacity/n; for example, 8192/16384 gives one half.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const std::uint64_t j = (state_ * 0x2545F4914F6CDD1DULL) % seen_;
  if (j < capacity) samples_[j] = value;
}

void Reservoir::clear() {
  samples_.clear();
  // The generator state is left as it was, so a cleared window goes on from the same random
  // sequence rather than restarting it.
  seen_ = 0;
}

namespace {

// IEEE 754 total order: negative NaNs, negatives, -0 before +0, positives, positive NaNs.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative pattern, bits >> 63 is all ones, and the unsigned shift by one makes 0x7FFF...,
  // flipping every bit but the sign. More negative values thus get smaller keys, while positive
  // patterns are unchanged.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::optional<SampleSummary> summarize_samples(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  // Starting from -0.0 keeps the sum of all-negative-zero samples at -0.0.
  double sum = -0.0;
  for (double value : values) sum += value;
  const auto n = values.size();
  std::vector<double> sorted = values;
  // Sorting by the integer key is a strict weak order even with NaNs present, which operator< on
  // doubles is not.
  std::sort(sorted.begin(), sorted.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  auto at = [&](double q) {
    // Nearest rank, rounded up. With n = 10, p95 takes index ceil(0.95 × 9) = 9 and p50 takes
    // ceil(4.5) = 5; the min keeps rounding from passing the end.
    const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n - 1)));
    return sorted[std::min(index, n - 1)];
  };
  return SampleSummary{sum / static_cast<double>(n), at(0.5), at(0.95), at(0.99)};
}

void TelemetryRecorder::record(std::string_view op, std::string_view component, std::string_view metric,
                               MetricUnit unit, double value) {
  std::lock_guard lock(mutex_);
  record_locked(op, component, metric, unit, value);
}

void TelemetryRecorder::record_locked(std::string_view op, std::string_view component, std::string_view metric,
                                      MetricUnit unit, double value) {
  // The lookup key is the texts' pointers and lengths only. Views are stored, so the texts must
  // outlive the recorder.
  const AddressKey address{op.data(), component.data(), metric.data(), op.size(), component.size(), metric.size()};
  auto [cached, fresh] = slots_by_address_.try_emplace(address, nullptr);
  if (fresh) {
    auto [slot, inserted] = slots_.try_emplace(Key{op, component, metric});
    // The first record of a key fixes its unit; later records with another unit leave it as it is.
    if (inserted) slot->second.unit = unit;
    // Cached pointers stay valid because std::map never moves its nodes and no slot is erased.
    cached->second = &slot->second;
  }
  Slot& slot = *cached->second;
  slot.window.offer(value);
  slot.route.offer(value);
}

std::size_t TelemetryRecorder::AddressHash::operator()(const AddressKey& key) const noexcept {
  const auto mix = [](std::size_t seed, std::size_t value) {
    // A hash-combine step folds each pointer's hash and each length into the seed.
    return seed ^ (value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
  };
  std::size_t seed = std::hash<const char*>{}(key.op);
  seed = mix(seed, std::hash<const char*>{}(key.component));
  seed = mix(seed, std::hash<const char*>{}(key.metric));
  seed = mix(seed, key.op_size);
  seed = mix(seed, key.component_size);
  return mix(seed, key.metric_size);
}

void TelemetryRecorder::record_request(std::string_view op, std::string_view component, Duration elapsed,
                                       const RequestTiming& timing, std::uint64_t request_bytes,
                                       std::uint64_t response_bytes) {
  std::lock_guard lock(mutex_);
  auto ms = [&](std::string_view metric, double value) { record_locked(op, component, metric, MetricUnit::ms, value); };
  auto stage = [&](std::string_view metric, std::uint64_t nanoseconds) {
    // Zero stage times are skipped, so absent stages add no samples.
    if (nanoseconds != 0) ms(metric, nanoseconds_ms(nanoseconds));
  };
  auto count = [&](std::string_view metric, MetricUnit unit, std::uint64_t value) {
    record_locked(op, component, metric, unit, static_cast<double>(value));
  };
  ms("rpc.total", duration_ms(elapsed));
  if (timing.endpoint_total_ns) ms("endpoint.total", nanoseconds_ms(*timing.endpoint_total_ns));
  stage("endpoint.decode", timing.decode_ns);
  stage("endpoint.user", timing.user_ns);
  stage("endpoint.encode", timing.encode_ns);
  stage("endpoint.queue", timing.queue_ns);
  stage("predict.adapter", timing.adapter_ns);
  if (timing.lane_skew_ns) ms("lane.skew", nanoseconds_ms(*timing.lane_skew_ns));
  // in_flight is recorded only when nonzero, while the optional fields are recorded whenever
  // present, zero included.
  if (timing.in_flight != 0) count("predict.in_flight", MetricUnit::count, timing.in_flight);
  if (timing.held_episodes) count("held.episodes", MetricUnit::count, *timing.held_episodes);
  if (timing.held_state_bytes) count("held.bytes", MetricUnit::bytes, *timing.held_state_bytes);
  count("request.bytes", MetricUnit::bytes, request_bytes);
  count("response.bytes", MetricUnit::bytes, response_bytes);
  if (timing.group_size) count("group.size", MetricUnit::count, *timing.group_size);
}

TelemetrySummary TelemetryRecorder::summary_locked(bool final) const {
  TelemetrySummary summary;
  summary.final = final;
  for (const auto& [key, slot] : slots_) {
    // count is seen(), every value offered, which can exceed the number of samples kept.
    const Reservoir& reservoir = final ? slot.route : slot.window;
    const auto summarized = summarize_samples(reservoir.samples());
    // A key whose chosen reservoir is empty, such as a window with no records since the last take,
    // is left out.
    if (!summarized) continue;
    const auto& [op, component, metric] = key;
    summary.metrics.push_back(MetricSummary{op, component, metric, slot.unit, reservoir.seen(), summarized->avg,
                                            summarized->p50, summarized->p95, summarized->p99});
  }
  return summary;
}

TelemetrySummary TelemetryRecorder::take_window() {
  std::lock_guard lock(mutex_);
  auto summary = summary_locked(false);
  // Only the windows are cleared; the route reservoirs keep accumulating for the final summary.
  for (auto& [key, slot] : slots_) slot.window.clear();
  return summary;
}

TelemetrySummary TelemetryRecorder::final_summary() const {
  std::lock_guard lock(mutex_);
  return summary_locked(true);
}

}  // namespace tovrel::runtime
