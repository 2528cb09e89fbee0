// Driving routes end to end: the walker environment served by the real EnvService (lanes or a
// vector endpoint), a deterministic policy behind the driver's model-side interface, hooks that
// record every event, and a runner filled the way the local model worker fills it.
#pragma once

#include <thread>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/uuid_text.hpp"
#include "grpc/protocol/capabilities.hpp"
#include "remote_env/remote_env_fixture.hpp"
#include "runtime/driver/driver.hpp"

namespace tovrel::runtime::testing {

namespace model = pb::model_v1;
using core::testing::Endpoint;
using core::testing::ServedWalkers;
using grpc_layer::testing::Transport;

// A deterministic policy: every lane gets `action` for `chunk` steps per predict. The driver
// defines the model-side interface and calls nothing else, so for the driver this is a real
// model; the served-model engine is another implementation of the same interface.
class ScriptedPolicy final : public ModelSide {
 public:
  // Each fault selects one way the reply departs from a normal answer.
  enum class Fault { None, GroupError, Mismatch, NoActions, WrongCount, Failure };
  struct Script {
    // The number of action payloads sent for each group in every predict.
    std::size_t chunk = 1;
    float action = 0.5F;
    bool history = false;
    // delay waits on a timer and yields the thread; block below sleeps on the thread itself.
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds block{0};  // holds the route's thread, as a model run on it does
    Fault fault = Fault::None;
    std::function<void()> started;  // called as each predict starts, before its delay
  };
  // The log of received calls, behind one mutex. A shared pointer keeps it alive for predict
  // coroutines and for tests that hold calls().
  struct Calls {
    std::mutex mutex;
    std::vector<model::GroupedPredictRequest> predicts;
    std::vector<std::string> evicted;
    std::vector<model::ReleaseAdapterRequest> releases;
  };

  explicit ScriptedPolicy(Script script) : script_(script), calls_(std::make_shared<Calls>()) {}

  bool history_negotiated() const override { return script_.history; }

  // Forwards to a static coroutine that takes copies of the script and the shared log, so the
  // coroutine never refers back to this object.
  asio::awaitable<std::expected<GroupedPredictAnswer, RuntimeError>> grouped_predict(
      model::GroupedPredictRequest request) override {
    return answer(script_, calls_, std::move(request));
  }
  asio::awaitable<std::expected<void, std::string>> reset_adapter(model::ResetAdapterRequest request) override {
    std::lock_guard lock(calls_->mutex);
    // Every episode id in the reset request is added to the evicted list, in order.
    for (auto& id : request.episode_ids) calls_->evicted.push_back(std::move(id));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> close_route(model::ReleaseAdapterRequest request) override {
    std::lock_guard lock(calls_->mutex);
    calls_->releases.push_back(std::move(request));
    co_return std::expected<void, std::string>{};
  }

  std::shared_ptr<Calls> calls() const { return calls_; }

 private:
  static asio::awaitable<std::expected<GroupedPredictAnswer, RuntimeError>> answer(
      Script script, std::shared_ptr<Calls> calls, model::GroupedPredictRequest request) {
    // Runs before any wait, so a test can see that a predict has started while it is still
    // pending.
    if (script.started) script.started();
    if (script.delay.count() > 0) {
      // The timer runs on the coroutine's own executor, so waiting does not hold the thread.
      asio::steady_timer timer(co_await asio::this_coro::executor, script.delay);
      auto waiting = timer.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
    if (script.block.count() > 0) std::this_thread::sleep_for(script.block);
    {
      // A request is logged only once the delay and the block are over.
      std::lock_guard lock(calls->mutex);
      calls->predicts.push_back(request);
    }
    // A Failure fails the whole call with a model error and no per-group results.
    if (script.fault == Fault::Failure) {
      co_return std::unexpected(RuntimeError(RuntimeError::Model{"local-model", "engine stopped"}));
    }
    GroupedPredictAnswer answer;
    // One result per group, in request order, with the group's context echoed back so replies can
    // be matched to requests.
    for (const model::PredictRequest& group : request.groups) {
      model::PredictResponse response;
      response.context = group.context;
      // Mismatch alters the echoed request id so it no longer matches, but only when the group
      // carries a context.
      if (script.fault == Fault::Mismatch && response.context) response.context->request_id += "-other";
      // Each payload holds one action value per episode in the group, and chunk copies of it are
      // sent.
      const std::vector<float> actions(group.episode_info.size(), script.action);
      if (script.fault != Fault::NoActions) {
        for (std::size_t step = 0; step < script.chunk; ++step) {
          response.actions.push_back(tovrel::testing::actions_payload(actions));
        }
      }
      // The timing is fixed at 1000 ns of user time, and held_episodes is the number of episodes
      // in the group.
      RequestTiming timing;
      timing.user_ns = 1000;
      timing.held_episodes = static_cast<std::uint32_t>(group.episode_info.size());
      // GroupError replaces each group's answer with a model error, while the call as a whole
      // still succeeds.
      if (script.fault == Fault::GroupError) {
        answer.results.emplace_back(RuntimeError(RuntimeError::Model{"local-model", "refused", std::nullopt, true}));
      } else {
        answer.results.emplace_back(GroupAnswer{std::move(response), timing});
      }
    }
    // Clearing after the loop leaves zero results whatever the number of groups.
    if (script.fault == Fault::WrongCount) answer.results.clear();
    co_return answer;
  }

  Script script_;
  std::shared_ptr<Calls> calls_;
};

// Records every hook call by name; `transform_action` may be told to fail on its n-th call and
// every notification may be told to fail (which must change nothing but the log).
class RecordingHooks final : public RuntimeHooks {
 public:
  // A 1-based call number. The count starts at 1, so the default 0 never fails.
  int fail_transform_action_at = 0;
  bool fail_notifications = false;

  // Each accessor returns a copy taken under the lock, so tests can read while the route's threads
  // are still writing.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
  }
  std::vector<EpisodeStarted> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<TelemetryReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::string ended_reason() const {
    std::lock_guard lock(mutex_);
    return ended_reason_;
  }

  asio::awaitable<HookResult> session_started(SessionStarted) override { co_return note("session_started"); }
  asio::awaitable<HookResult> episode_started(EpisodeStarted event) override {
    {
      std::lock_guard lock(mutex_);
      started_.push_back(event);
    }
    co_return note("episode_started");
  }
  asio::awaitable<HookResult> episode_completed(EpisodeCompleted) override { co_return note("episode_completed"); }
  asio::awaitable<HookResult> action_received(ActionEvent) override { co_return note("action_received"); }
  // The name is logged and the count raised under one lock, so call numbers follow the order in
  // which calls reached the lock.
  asio::awaitable<std::expected<SpaceValue, std::string>> transform_action(ActionEvent event) override {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      names_.emplace_back("transform_action");
      call = ++transform_actions_;
    }
    // The failing call returns an error. Every other call passes the action through unchanged, and
    // fail_notifications does not affect this hook.
    if (call == fail_transform_action_at) co_return std::unexpected("no third step");
    co_return std::move(event.action);
  }
  asio::awaitable<HookResult> step_completed(StepCompleted) override { co_return note("step_completed"); }
  asio::awaitable<HookResult> observation_emitted(ObservationEvent) override {
    co_return note("observation_emitted");
  }
  // Logged but never failed, and the observation passes through unchanged.
  asio::awaitable<std::expected<std::optional<SpaceValue>, std::string>> transform_observation(
      ObservationEvent event) override {
    {
      std::lock_guard lock(mutex_);
      names_.emplace_back("transform_observation");
    }
    co_return std::move(event.observation);
  }
  asio::awaitable<HookResult> session_ended(SessionEnded event) override {
    {
      std::lock_guard lock(mutex_);
      // Only the latest reason is kept; a later session_ended overwrites it.
      ended_reason_ = event.reason;
    }
    co_return note("session_ended");
  }
  asio::awaitable<HookResult> on_telemetry(TelemetryReport event) override {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(event);
    }
    co_return note("on_telemetry");
  }
  asio::awaitable<HookResult> session_failed(SessionFailed event) override {
    {
      std::lock_guard lock(mutex_);
      failures_.push_back(event.error);
    }
    co_return note("session_failed");
  }
  asio::awaitable<HookResult> log(LogEvent) override { co_return note("log"); }

 private:
  // The name is logged before the failure is returned, so a failed notification still appears in
  // names().
  HookResult note(std::string name) {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
    if (fail_notifications) return std::unexpected("hook down");
    return {};
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<EpisodeStarted> started_;
  std::vector<std::string> failures_;
  std::vector<TelemetryReport> reports_;
  std::string ended_reason_;
  int transform_actions_ = 0;
};

class RouteTest : public ::testing::Test {
 protected:
  // Connects and handshakes like the local model worker, and fills the session spec the same way.
  Runner runner_for(const ServedWalkers& served, std::shared_ptr<ModelSide> model,
                    const std::function<void(RuntimeSessionSpec&)>& tweak = {}) {
    // Connects on the shared loop and throws on failure, so a test cannot go on without a session.
    auto connected = loop.run(grpc_layer::EnvClient::connect_and_handshake(served.where().to_text()));
    if (!connected) throw std::runtime_error(connected.error().to_string());
    auto& [client, handshake] = *connected;
    RuntimeSessionSpec spec;
    // The session id is the client's address, and each runner gets a new env id.
    spec.session_id = client.address();
    spec.env_id = core::new_uuid_text();
    spec.env_component_id = "local-env";
    spec.model_component_id = "local-model";
    spec.workflow_edition = handshake.selected_workflow_edition;
    spec.env_contract = handshake.env_contract;
    spec.num_envs = handshake.num_envs;
    // subset_step is enabled only when the handshake advertised that capability.
    spec.subset_step = handshake.capabilities.contains(std::string(grpc_layer::capability_subset_step));
    // The tweak runs last, so it can override any field filled above.
    if (tweak) tweak(spec);
    if (keep_connection) last_connection = client.connection();
    return Runner(std::move(spec), EnvSide(std::move(client)), std::move(model), hooks);
  }

  // Blocks until the route finishes on the loop. The given text is the reason used when the cancel
  // token ends the route.
  std::expected<RouteOutcome, RuntimeError> run(Runner runner, CancelToken cancel = {}) {
    return loop.run(run_route(std::move(runner), std::move(cancel), "interrupted by the host (signal)"));
  }

  static std::shared_ptr<ScriptedPolicy> policy(ScriptedPolicy::Script script = {}) {
    return std::make_shared<ScriptedPolicy>(script);
  }

  static bool has_metric(const TelemetrySummary& summary, std::string_view op, std::string_view metric) {
    return std::any_of(summary.metrics.begin(), summary.metrics.end(),
                       [&](const MetricSummary& m) { return m.op == op && m.metric == metric; });
  }

  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  // The connection of the last runner's side, when asked for. A test must drop it before its
  // server goes: the server's shutdown waits for the streams still open.
  bool keep_connection = false;
  std::shared_ptr<grpc_layer::EnvConnection> last_connection;
  // A client loop shared by every test rather than created per fixture.
  grpc_layer::testing::LoopThread& loop = grpc_layer::testing::retained_client_loop();
};

}  // namespace tovrel::runtime::testing
