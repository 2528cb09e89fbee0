// Private to the driver: the state of one running route and the passes of its session loop.
// A route runs as one coroutine that owns the runner, the lane groups, the route state and the
// predict slot and touches them without locks. Environment resets and steps run as tasks of the
// `EnvOperationSet`, at most one per group, each carrying its group's environment handle; they
// and the in-flight grouped predict report through one event channel that the loop awaits, so
// completions are taken in arrival order and no source starves another. The recorder's mutex is
// the only lock.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/async/channel.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/driver/route_state.hpp"
#include "runtime/driver/runner.hpp"

namespace tovrel::runtime::detail {

inline constexpr std::string_view log_target = "tovrel_runtime::driver";

using Instant = std::chrono::steady_clock::time_point;
using ActionQueue = std::deque<SpaceValue>;

enum class GroupStatus : std::uint8_t { Ready = 0, Stepping = 1, Resetting = 2, Done = 3 };

struct PhaseIdle {};
struct WaitingPredict {
  pb::model_v1::PredictRequest request;
};
struct PredictInFlight {
  bool stale = false;
};
struct ActionsReady {
  ActionQueue actions;
};
using GroupPhase = std::variant<PhaseIdle, WaitingPredict, PredictInFlight, ActionsReady>;

struct StagedEpisodes {
  std::vector<std::string> ids;
  std::vector<std::uint64_t> ordinals;
};

struct LaneGroup {
  std::optional<EnvSide> env;  // absent exactly while an operation of the group is in flight
  std::optional<pb::model_v1::PredictRequest> staged;
  GroupPhase phase = PhaseIdle{};
  std::vector<std::uint32_t> lanes;
  std::vector<std::uint64_t> lane_ids;
  ActionQueue queue;
  std::vector<pb::model_v1::ObservationHistoryFrame> history_rows;
  std::optional<StagedEpisodes> episodes;
  Instant round_clock = std::chrono::steady_clock::now();
  std::map<std::uint32_t, std::string> episode_overrides;
  std::uint64_t steps_applied = 0;
  std::uint64_t reset_round = 0;
  bool per_lane = false;
  GroupStatus status = GroupStatus::Ready;

  bool lockstep() const { return !per_lane; }
  bool waiting_predict() const { return std::holds_alternative<WaitingPredict>(phase); }
};

// ---- Events of the loop's wait -------------------------------------------------------------

template <typename Reply>
using EnvReply = std::expected<grpc_layer::TimedReply<Reply>, RuntimeError>;

struct EnvOperationOutcome {
  EnvSide env;  // always returned, also after a failure or a time-out
  std::variant<EnvReply<pb::env_v1::StepResponse>, EnvReply<pb::env_v1::ResetResponse>> result;
  Duration elapsed{};
  std::size_t group = 0;
  std::uint64_t request_bytes = 0;
  bool initial = false;  // reset form only

  bool is_reset() const { return result.index() == 1; }
};

struct EnvTaskFailure {
  std::string text;
};

struct PredictOutcome {
  std::shared_ptr<ModelSide> model;
  std::expected<GroupedPredictAnswer, RuntimeError> result;
  Duration elapsed{};
};

struct CancelSignal {};

using RouteEvent = std::variant<EnvOperationOutcome, EnvTaskFailure, PredictOutcome, CancelSignal>;

// The environment operations in flight: tasks that each report one event. `size` counts the
// operations whose outcome the loop has not taken yet.
class EnvOperationSet {
 public:
  EnvOperationSet(asio::any_io_executor executor, async::TaskSet::Executor kind,
                  async::ChannelSender<RouteEvent> events)
      : tasks_(std::move(executor), kind), events_(std::move(events)) {}

  void spawn_reset(EnvSide env, pb::env_v1::ResetRequest request, RuntimeError::Timeout timeout, std::size_t group,
                   std::uint64_t request_bytes, bool initial);
  void spawn_step(EnvSide env, pb::env_v1::StepRequest request, RuntimeError::Timeout timeout, std::size_t group,
                  std::uint64_t request_bytes);
  void taken() { --in_flight_; }
  std::size_t size() const { return in_flight_; }
  bool empty() const { return in_flight_ == 0; }
  void abort_all() { tasks_.cancel_all(); }

 private:
  async::TaskSet tasks_;
  async::ChannelSender<RouteEvent> events_;
  std::size_t in_flight_ = 0;
};

// The one grouped predict a route may have in flight: the groups it carries, in planning order.
struct PlannedGroup {
  std::optional<pb::model_v1::AdapterContext> context;
  std::size_t group = 0;
  std::uint64_t request_bytes = 0;
};

struct PredictSlot {
  bool in_flight = false;
  std::vector<PlannedGroup> planned;
};

// What every pass of the loop works on; owned by `run_route`.
struct RouteContext {
  Runner& runner;
  RouteState& state;
  TelemetryRecorder& recorder;
  EnvOperationSet& env_ops;
  PredictSlot& predict;
  async::ChannelSender<RouteEvent> events;
  asio::any_io_executor executor;
  std::vector<LaneGroup> groups;
};

// ---- The passes (one file each) ------------------------------------------------------------

// Reset planning.
std::vector<LaneGroup> init_route_groups(const Runner& runner);
void plan_reset_batch(RouteContext& route, std::size_t group, bool initial);
std::vector<pb::env_v1::EpisodeMetadata> episodes_over_limits(const RouteContext& route,
                                                              std::span<const std::uint64_t> lanes,
                                                              const std::vector<pb::env_v1::EpisodeMetadata>& completed);
void queue_completed_evictions(RouteContext& route, const std::vector<pb::env_v1::EpisodeMetadata>& completed);
void queue_override_evictions(RouteContext& route, const std::map<std::uint32_t, std::string>& overrides);
std::vector<std::string> new_episode_ids(std::size_t count);

// Grouped predict planning and decoding. Returns when the strategy lets go of the waiting
// groups it held back, if it held them all.
std::optional<Instant> plan_grouped_predict(RouteContext& route, bool force);
std::expected<void, RuntimeError> decode_predict_response(RouteContext& route, PredictOutcome outcome);

// Observation emission and episode start.
asio::awaitable<std::expected<void, RuntimeError>> emit_observations(RouteContext& route, std::size_t group,
                                                                     std::optional<SpaceValue> observation,
                                                                     std::optional<MetaMap> infos, bool after_step);
asio::awaitable<void> notify_episode_started(RouteContext& route, std::vector<NewEpisode> started,
                                             RouteIdentity identity);

// Round application.
asio::awaitable<std::expected<void, RuntimeError>> run_round(RouteContext& route, EnvOperationOutcome outcome);
std::optional<bool> episode_success(const std::optional<MetaMap>& final_info);

// Action dispatch: the error that ends the route (a failed transform_action hook), if any.
asio::awaitable<std::optional<RuntimeError>> dispatch_ready_actions(RouteContext& route);

// Route shutdown.
asio::awaitable<void> close_route_env(Runner& runner, const RouteState& state,
                                      pb::model_v1::ReleaseAdapterRequest release, std::string reason);

// The wire episode ids of the group's lanes, each overridden lane's id replaced by its
// override: the next episode of an autoreset lane, named before the route has begun it.
std::vector<std::string> lane_episode_ids_with(const RouteState& state, const LaneGroup& group,
                                               const std::map<std::uint32_t, std::string>& overrides);
// The largest step count among the groups' first lanes.
std::uint64_t runtime_step(const RouteContext& route);
// Logs "runtime hook {name} failed: {error}" at WARN.
void warn_hook_failed(std::string_view name, const std::string& error);
// Milliseconds since `start` as telemetry takes them.
double elapsed_ms(Instant start);
// Takes the group's environment handle; its absence breaks an invariant of the loop.
std::expected<EnvSide, RuntimeError> take_group_env(LaneGroup& group);
// Now plus the time-out; no deadline when that sum does not fit the clock.
std::optional<async::Deadline> deadline_for(Duration timeout);
// Milliseconds of a time-out for the wire, saturated at the int64 range.
std::uint64_t timeout_ms(Duration timeout);

}  // namespace tovrel::runtime::detail
