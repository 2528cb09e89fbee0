// A test endpoint with scripted lanes: each lane counts its steps and, when an episode
// length is set, ends its episode there (autoresetting on its next step under NEXT_STEP).
// Delays and gates per lane, delays per call, failures, thrown exceptions and reply edits are
// queued on demand. Observation: Box float32 [2] per lane holding (lane, step count); action:
// Discrete(3). Any operation may overlap others; all state sits behind one mutex.
// Header-only: shared by the server tests and tools/env_harness.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "grpc/env/server/env_endpoint.hpp"
#include "runtime/async/notification.hpp"

namespace tovrel::testing {

using namespace std::chrono_literals;
namespace env = pb::env_v1;
using grpc_layer::EnvErrorCode;
using grpc_layer::EnvFailure;

// Reset and step share one path: an empty index list means every lane, any index at or past
// num_envs fails with InvalidAction before a script is taken, then the call waits the longer of
// its script's delay and its lanes' longest delay, then each of its lanes' gates, and only then
// applies a scripted throw or failure.
class ScriptedEnvEndpoint final : public grpc_layer::EnvEndpoint {
 public:
  struct Options {
    std::uint32_t num_envs = 4;
    bool supports_subset = true;
    AutoresetMode autoreset_mode = AutoresetMode::NextStep;
    std::uint32_t contract_num_envs = 0;  // what the stored contract claims (the server must not send it)
    std::uint32_t episode_length = 0;     // 0: episodes never end by themselves
    std::string env_id = "Scripted-v0";
    bool calls_never_block = false;  // lets the server call it on the thread that read the request
  };

  // One step call as it began: on which thread, for which lanes.
  struct StepCall {
    std::thread::id thread;
    // The indices exactly as the request sent them, logged before they are expanded, so a request
    // naming no lane logs an empty list.
    std::vector<std::uint32_t> env_indices;
  };

  // What the next call of one operation does instead of its default.
  struct Script {
    // A default Script, which `take` hands out when nothing is queued, changes nothing: no wait,
    // no failure, no edit, and the reply carries `default_timings()`.
    std::chrono::milliseconds delay{0};
    std::optional<EnvFailure> failure;
    // Checked before `failure`, so a script with both throws; either one takes effect only after
    // the delay and gates have passed.
    bool throw_exception = false;
    // Runs after the lanes have advanced, so it changes only the reply, never the lane state later
    // steps see.
    std::function<void(env::StepResponse&)> edit_step;  // applied to a step's reply
    std::optional<grpc_layer::EndpointTimings> timings;
  };

  // `lanes_` reads `options_.num_envs`, which works because `options_` is declared before `lanes_`
  // and so is initialized first.
  explicit ScriptedEnvEndpoint(Options options) : options_(std::move(options)), lanes_(options_.num_envs) {
    contract_.id = options_.env_id;
    contract_.autoreset_mode = options_.autoreset_mode;
    contract_.num_envs = options_.contract_num_envs;
    contract_.render_mode = "rgb_array";
    // Shape {2} matches what `observation()` writes for each lane: two float32 values.
    contract_.observation_space = *SpaceSpec::box_space({2}, UnboundedBounds{}, DType::Float32);
    contract_.action_space = *SpaceSpec::discrete(3, 0, DType::Int64);
  }

  const EnvContract& contract() const override { return contract_; }
  std::uint32_t num_envs() const override { return options_.num_envs; }
  bool supports_subset() const override { return options_.supports_subset; }
  bool calls_never_block() const override { return options_.calls_never_block; }

  // Scripts queue in order: each call of that operation takes the oldest one.
  void push_reset(Script script) { queue(resets_, std::move(script)); }
  void push_step(Script script) { queue(steps_, std::move(script)); }
  void push_render(Script script) { queue(renders_, std::move(script)); }
  // Every step or reset naming this lane waits at least this long.
  void set_lane_delay(std::uint32_t lane, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    lane_delays_[lane] = delay;
  }
  // Every step or reset naming this lane waits, after its delay, until `gate` is notified.
  void gate_lane(std::uint32_t lane, async::Notification gate) {
    std::lock_guard lock(mutex_);
    lane_gates_.insert_or_assign(lane, std::move(gate));
  }

  // Each counter rises as the call begins, before the range check, so refused calls count too.
  int reset_calls() const { return reset_calls_.load(); }
  int step_calls() const { return step_calls_.load(); }
  int render_calls() const { return render_calls_.load(); }
  int close_calls() const { return close_calls_.load(); }
  // These cover reset, step and render only: close takes no `Flight`.
  int in_flight() const { return in_flight_.load(); }
  int most_in_flight() const { return most_in_flight_.load(); }
  int finished_calls() const { return finished_calls_.load(); }
  // A copy taken under the mutex, so a test can read it while steps still run.
  std::vector<StepCall> step_log() const {
    std::lock_guard lock(mutex_);
    return step_log_;
  }

  asio::awaitable<grpc_layer::EndpointResult<env::ResetResponse>> reset(env::ResetRequest request) const override {
    ++reset_calls_;
    // Lives for the whole coroutine, across the delay and gates, and its destructor counts the
    // call finished however it ends, a scripted throw included.
    Flight flight(*this);
    const auto lanes = lanes_of(request.env_indices);
    // Checked before `take`, so a request with a bad index leaves the queued scripts for the next
    // call.
    if (auto bad = out_of_range(lanes)) co_return std::unexpected(std::move(*bad));
    auto script = take(resets_);
    co_await wait(std::max(script.delay, delay_of(lanes)));
    co_await pass_gates(gates_of(lanes));
    if (auto refused = refusal(script, "reset")) co_return std::unexpected(std::move(*refused));
    env::ResetResponse reply;
    {
      std::lock_guard lock(mutex_);
      // Only the named lanes restart at step 0 with no pending autoreset; their observations then
      // show 0 steps.
      for (auto lane : lanes) lanes_[lane] = LaneState{};
      reply.observation = observation(lanes);
    }
    co_return grpc_layer::EndpointReply<env::ResetResponse>{std::move(reply), script.timings.value_or(default_timings())};
  }

  asio::awaitable<grpc_layer::EndpointResult<env::StepResponse>> step(env::StepRequest request) const override {
    ++step_calls_;
    {
      std::lock_guard lock(mutex_);
      // Logged before the range check and before any wait, from the thread the coroutine began on.
      step_log_.push_back(StepCall{std::this_thread::get_id(), request.env_indices});
    }
    Flight flight(*this);
    const auto lanes = lanes_of(request.env_indices);
    if (auto bad = out_of_range(lanes)) co_return std::unexpected(std::move(*bad));
    auto script = take(steps_);
    co_await wait(std::max(script.delay, delay_of(lanes)));
    co_await pass_gates(gates_of(lanes));
    if (auto refused = refusal(script, "step")) co_return std::unexpected(std::move(*refused));
    env::StepResponse reply;
    {
      std::lock_guard lock(mutex_);
      for (auto lane : lanes) {
        LaneState& state = lanes_[lane];
        bool terminated = false;
        double reward = 1.0;
        // Under NEXT_STEP the step after a terminating one only resets the lane: reward 0, not
        // terminated, steps back to 0. With episode_length 3, steps 1 to 3 give rewards 1 (the
        // third terminated), the fourth gives steps 0 and reward 0, the fifth steps 1.
        if (state.awaiting_autoreset) {
          state = LaneState{};
          reward = 0.0;
        } else {
          ++state.steps;
          // In other autoreset modes the flag is never set, so steps keep counting and every step
          // at or past the length reports terminated: with length 3, step 4 is terminated too.
          terminated = options_.episode_length != 0 && state.steps >= options_.episode_length;
          if (terminated && options_.autoreset_mode == AutoresetMode::NextStep) state.awaiting_autoreset = true;
        }
        reply.rewards.push_back(reward);
        reply.terminated_mask.push_back(terminated ? 1 : 0);
        // Truncation is never reported.
        reply.truncated_mask.push_back(0);
      }
      // Built after the loop, so a lane named twice shows its final count both times: [1, 1] on a
      // fresh lane steps it twice and returns (1, 2) twice.
      reply.observation = observation(lanes);
    }
    if (script.edit_step) script.edit_step(reply);
    co_return grpc_layer::EndpointReply<env::StepResponse>{std::move(reply), script.timings.value_or(default_timings())};
  }

  asio::awaitable<grpc_layer::EndpointResult<env::RenderResponse>> render(env::RenderRequest request) const override {
    ++render_calls_;
    Flight flight(*this);
    auto script = take(renders_);
    // Render waits only for its script's delay: lane delays and gates do not apply, and its index
    // is never range-checked.
    co_await wait(script.delay);
    if (auto refused = refusal(script, "render")) co_return std::unexpected(std::move(*refused));
    // An index list of more than one is refused only after the delay and any scripted refusal.
    if (request.env_indices.size() > 1) {
      co_return std::unexpected(
          EnvFailure::from_code(EnvErrorCode::Unsupported, "render requests support at most one env_index"));
    }
    env::RenderResponse reply;
    // No index means lane 0; the lane is cast to 8 bits and becomes the last of the frame's five
    // bytes.
    const std::uint8_t lane = request.env_indices.empty() ? 0 : static_cast<std::uint8_t>(request.env_indices[0]);
    reply.frame = wire::ByteVector{0x89, 'P', 'N', 'G', lane};
    reply.format = env::RenderFormat::RENDER_FORMAT_PNG;
    co_return grpc_layer::EndpointReply<env::RenderResponse>{std::move(reply), script.timings.value_or(default_timings())};
  }

  // Touches no lane, script or in-flight count; only its call counter changes.
  asio::awaitable<std::expected<void, EnvFailure>> close() const override {
    ++close_calls_;
    co_return std::expected<void, EnvFailure>{};
  }

 private:
  // `steps` counts since the lane's last reset; `awaiting_autoreset` is set only by a terminating
  // step under NEXT_STEP.
  struct LaneState {
    std::uint32_t steps = 0;
    bool awaiting_autoreset = false;
  };

  // Counts the operations in flight (and the most ever in flight at once).
  struct Flight {
    explicit Flight(const ScriptedEnvEndpoint& endpoint) : endpoint(endpoint) {
      // A failed exchange reloads `most`, so the loop stops once `most_in_flight_` holds `now` or
      // a higher value another call stored: with now 3 and most 2 it stores 3.
      const int now = ++endpoint.in_flight_;
      int most = endpoint.most_in_flight_.load();
      while (now > most && !endpoint.most_in_flight_.compare_exchange_weak(most, now)) {
      }
    }
    ~Flight() {
      --endpoint.in_flight_;
      ++endpoint.finished_calls_;
    }
    const ScriptedEnvEndpoint& endpoint;
  };

  // Every reply without scripted timings carries these same values.
  static grpc_layer::EndpointTimings default_timings() { return {1000, 0, 5000, 2000, std::nullopt}; }

  void queue(std::deque<Script>& scripts, Script script) {
    std::lock_guard lock(mutex_);
    scripts.push_back(std::move(script));
  }
  // An empty queue yields the default Script, so unscripted calls behave by default.
  Script take(std::deque<Script>& scripts) const {
    std::lock_guard lock(mutex_);
    if (scripts.empty()) return {};
    Script script = std::move(scripts.front());
    scripts.pop_front();
    return script;
  }

  // Named lanes come back as given, duplicates and order kept; an empty list yields 0 to
  // num_envs-1.
  std::vector<std::uint32_t> lanes_of(const std::vector<std::uint32_t>& env_indices) const {
    if (!env_indices.empty()) return env_indices;
    std::vector<std::uint32_t> all(options_.num_envs);
    for (std::uint32_t lane = 0; lane < options_.num_envs; ++lane) all[lane] = lane;
    return all;
  }

  // Reports the first bad lane: with num_envs 4, [2, 4] fails with "lane 4 out of range".
  std::optional<EnvFailure> out_of_range(const std::vector<std::uint32_t>& lanes) const {
    for (auto lane : lanes) {
      if (lane >= options_.num_envs) {
        return EnvFailure::from_code(EnvErrorCode::InvalidAction, "lane " + std::to_string(lane) + " out of range");
      }
    }
    return std::nullopt;
  }

  // Lanes with no delay count as zero; the result is the longest among the named lanes.
  std::chrono::milliseconds delay_of(const std::vector<std::uint32_t>& lanes) const {
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds longest{0};
    for (auto lane : lanes) {
      if (auto found = lane_delays_.find(lane); found != lane_delays_.end()) longest = std::max(longest, found->second);
    }
    return longest;
  }

  // Copies the notifications under the mutex so the waiting happens without holding it.
  std::vector<async::Notification> gates_of(const std::vector<std::uint32_t>& lanes) const {
    std::lock_guard lock(mutex_);
    std::vector<async::Notification> gates;
    for (auto lane : lanes) {
      if (auto found = lane_gates_.find(lane); found != lane_gates_.end()) gates.push_back(found->second);
    }
    return gates;
  }

  // Waits the gates one after another in lane order; the call goes on only once every one has been
  // notified.
  static asio::awaitable<void> pass_gates(std::vector<async::Notification> gates) {
    for (const auto& gate : gates) {
      auto waiting = gate.wait();
      (void)co_await std::move(waiting);
    }
  }

  // Zero or negative delays return without a timer, so the call does not suspend here.
  static asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  static std::optional<EnvFailure> refusal(const Script& script, std::string_view operation) {
    if (script.throw_exception) throw std::runtime_error("scripted " + std::string(operation) + " exception");
    return script.failure;
  }

  // Under mutex_: lane-major float32 pairs (lane, steps).
  pb::spaces_v1::SpaceValue observation(const std::vector<std::uint32_t>& lanes) const {
    std::vector<float> values;
    for (auto lane : lanes) {
      values.push_back(static_cast<float>(lane));
      values.push_back(static_cast<float>(lane < lanes_.size() ? lanes_[lane].steps : 0));
    }
    // Copies the floats' bytes in host order: lanes [0, 2] give values 0, s0, 2, s2 and 16 bytes.
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    pb::spaces_v1::SpaceValue value;
    value.leaves.push_back(wire::SharedBytes::copy_of(bytes));
    return value;
  }

  Options options_;
  EnvContract contract_;
  // Guards lanes, script queues, lane delays, lane gates and the step log; mutable so the const
  // overrides can lock it.
  mutable std::mutex mutex_;
  mutable std::vector<LaneState> lanes_;
  mutable std::deque<Script> resets_;
  mutable std::deque<Script> steps_;
  mutable std::deque<Script> renders_;
  std::map<std::uint32_t, std::chrono::milliseconds> lane_delays_;
  std::map<std::uint32_t, async::Notification> lane_gates_;
  mutable std::vector<StepCall> step_log_;
  // The counters are atomics, read without the mutex.
  mutable std::atomic<int> reset_calls_{0};
  mutable std::atomic<int> step_calls_{0};
  mutable std::atomic<int> render_calls_{0};
  mutable std::atomic<int> close_calls_{0};
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> most_in_flight_{0};
  mutable std::atomic<int> finished_calls_{0};
};

}  // namespace tovrel::testing
