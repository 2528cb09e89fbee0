// `RuntimeHooks`: the driver's extension interface. A host observes a route's session, episode,
// step, observation, action, telemetry and log events and may transform each action before it
// is sent and each observation before it is emitted. Every operation takes its event by value
// and is awaited at once; errors are texts. The route task and its telemetry window task may
// call one hooks object from different threads at once. `NoopHooks` passes everything through.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpc/wire/messages/spaces_v1.hpp"
#include "runtime/driver/telemetry.hpp"

namespace tovrel::runtime {

using pb::spaces_v1::MetaMap;
using pb::spaces_v1::SpaceSpec;
using pb::spaces_v1::SpaceValue;

struct RouteIdentity {
  std::string env_id;
  std::string env_component_id;
  std::string model_component_id;
  std::optional<std::int32_t> env_index;
  bool operator==(const RouteIdentity&) const = default;
};

struct SessionStarted {
  std::string session_id;
  RouteIdentity identity;
  std::string env_id;
};

struct SessionEnded {
  std::string session_id;
  RouteIdentity identity;
  std::string reason;
  std::int64_t steps_recorded = 0;
  std::int64_t completions_seen = 0;
};

struct SessionFailed {
  std::string session_id;
  RouteIdentity identity;
  std::string error;
};

struct TelemetryReport {
  std::string session_id;
  RouteIdentity identity;
  TelemetrySummary summary;
};

struct EpisodeStarted {
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> trial_index;
  std::string session_id;
  RouteIdentity identity;
  std::string episode_id;
  std::string label;
  std::int64_t number = 0;
  std::int32_t position = 0;
  bool restart = false;
};

struct EpisodeCompleted {
  std::optional<std::int64_t> seed;
  std::optional<std::uint64_t> trial_index;
  std::string session_id;
  RouteIdentity identity;
  std::string episode_id;
  std::string label;
  std::int64_t number = 0;
  std::uint64_t steps = 0;
  double reward = 0;
  std::uint64_t duration_ms = 0;
  std::optional<MetaMap> final_info;
  std::int32_t env_index = 0;
  bool terminated = false;
  bool truncated = false;
};

struct StepCompleted {
  std::string session_id;
  RouteIdentity identity;
  std::string episode_id;
  std::string label;
  std::vector<double> rewards;
  std::int64_t step = 0;
  std::optional<MetaMap> infos;
  std::int32_t env_index = 0;
};

struct ActionEvent {
  std::string session_id;
  RouteIdentity identity;
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  std::int32_t env_index = 0;
  SpaceValue action;
  std::optional<SpaceValue> popped_action;
  std::shared_ptr<const SpaceSpec> action_space;
  std::uint64_t step = 0;
};

struct ObservationEvent {
  std::string session_id;
  RouteIdentity identity;
  std::string episode_id;
  std::string label;
  std::vector<std::string> episode_ids;
  std::vector<std::string> labels;
  std::optional<SpaceValue> observation;
  std::optional<SpaceValue> received_observation;
  std::shared_ptr<const SpaceSpec> observation_space;
  std::int64_t step = 0;
  std::optional<MetaMap> infos;
  std::int32_t env_index = 0;
  std::uint32_t lane_count = 0;
  bool after_reset = false;
};

struct LogEvent {
  std::string session_id;
  RouteIdentity identity;
  std::string message;
  std::string source;
  std::uint8_t level = 1;
};

using HookResult = std::expected<void, std::string>;

class RuntimeHooks {
 public:
  virtual ~RuntimeHooks() = default;

  virtual asio::awaitable<HookResult> session_started(SessionStarted event) = 0;
  virtual asio::awaitable<HookResult> episode_started(EpisodeStarted event) = 0;
  virtual asio::awaitable<HookResult> episode_completed(EpisodeCompleted event) = 0;
  virtual asio::awaitable<HookResult> action_received(ActionEvent event) = 0;
  virtual asio::awaitable<std::expected<SpaceValue, std::string>> transform_action(ActionEvent event) = 0;
  virtual asio::awaitable<HookResult> step_completed(StepCompleted event) = 0;
  virtual asio::awaitable<HookResult> observation_emitted(ObservationEvent event) = 0;
  virtual asio::awaitable<std::expected<std::optional<SpaceValue>, std::string>> transform_observation(
      ObservationEvent event) = 0;
  virtual asio::awaitable<HookResult> session_ended(SessionEnded event) = 0;
  virtual asio::awaitable<HookResult> on_telemetry(TelemetryReport event) = 0;
  virtual asio::awaitable<HookResult> session_failed(SessionFailed event) = 0;
  virtual asio::awaitable<HookResult> log(LogEvent event) = 0;

  // True when every notification is ignored and every transform returns its input: the
  // driver then builds no per-step events for these hooks (they are most of a step's cost
  // on a fast environment) and goes on as if each had been delivered.
  virtual bool passes_through() const { return false; }
};

// Stateless pass-through: notifications succeed at once, transforms return their input.
class NoopHooks final : public RuntimeHooks {
 public:
  asio::awaitable<HookResult> session_started(SessionStarted event) override;
  asio::awaitable<HookResult> episode_started(EpisodeStarted event) override;
  asio::awaitable<HookResult> episode_completed(EpisodeCompleted event) override;
  asio::awaitable<HookResult> action_received(ActionEvent event) override;
  asio::awaitable<std::expected<SpaceValue, std::string>> transform_action(ActionEvent event) override;
  asio::awaitable<HookResult> step_completed(StepCompleted event) override;
  asio::awaitable<HookResult> observation_emitted(ObservationEvent event) override;
  asio::awaitable<std::expected<std::optional<SpaceValue>, std::string>> transform_observation(
      ObservationEvent event) override;
  asio::awaitable<HookResult> session_ended(SessionEnded event) override;
  asio::awaitable<HookResult> on_telemetry(TelemetryReport event) override;
  asio::awaitable<HookResult> session_failed(SessionFailed event) override;
  asio::awaitable<HookResult> log(LogEvent event) override;
  bool passes_through() const override { return true; }
};

}  // namespace tovrel::runtime
