// A deterministic C++ test environment for the endpoints: a walker whose position moves by
// the action and whose episode terminates after a fixed number of steps, with a chosen
// autoreset mode, and failures, exceptions, delays, holds and reported timings on demand
// through a shared control block the test keeps. `CountingEnv` is one lane's scalar
// environment; `CountingVectorEnv` steps several walkers as one vectorized environment.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/env/detail/stage_timing_split.hpp"
#include "core/env/endpoints.hpp"
#include "core/env/lanes/lanes.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"
#include "grpc/wire/leaves/leaves.hpp"
#include "runtime/async/async.hpp"
#include "support/eventually.hpp"
#include "support/loop_hold.hpp"

namespace tovrel::testing {

using grpc_layer::EndpointTimings;
using core::EnvResult;
using core::LaneResetResult;
using core::LaneStepResult;
using core::ResetOutcome;
using core::StepOutcome;

inline ValueTree float_box(std::vector<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto tensor = Tensor::from_bytes(std::move(bytes), {static_cast<std::int64_t>(values.size())}, DType::Float32);
  return ValueTree::box(std::move(*tensor));
}

inline float first_float(const ValueTree& value) {
  float result = 0;
  const auto* box = value.get_if<BoxValue>();
  if (box == nullptr) return result;
  std::vector<std::uint8_t> bytes;
  box->tensor.copy_contiguous(bytes);
  std::memcpy(&result, bytes.data(), sizeof(float));
  return result;
}

// Observation: {"position": Box([1], float32, -5, 5), "steps": Discrete(1000)}.
inline SpaceSpec walker_observation_space() {
  std::map<std::string, SpaceSpec> entries;
  entries.emplace("position", *SpaceSpec::box_space({1}, UniformBounds{-5.0, 5.0}, DType::Float32));
  entries.emplace("steps", *SpaceSpec::discrete(1000, 0, DType::Int64));
  return *SpaceSpec::dict(std::move(entries));
}

// Action: Box([1], float32, -1, 1).
inline SpaceSpec walker_action_space() { return *SpaceSpec::box_space({1}, UniformBounds{-1.0, 1.0}, DType::Float32); }

inline std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// What the test sets and reads while the environment lives on its lane thread.
struct CountingControl {
  std::mutex mutex;
  std::optional<EnvServeError> fail_next;  // the next call of any kind fails with it
  bool throw_next = false;                 // the next call throws
  std::chrono::milliseconds delay{0};      // each call sleeps this long first
  std::shared_future<void> hold;           // when set, each call waits for it first
  std::shared_future<void> hold_teardown;  // when set, the environment's destructor waits for it first
  std::atomic<int> entered{0};             // calls begun, counted before any hold or delay
  std::uint64_t reported_decode_ns = 0;    // put in the call record after each call
  std::uint64_t reported_encode_ns = 0;
  bool nan_observation = false;  // observations carry NaN
  std::vector<std::optional<std::int64_t>> seeds;
  std::vector<std::optional<Metadata>> options;
  std::optional<std::uint32_t> last_render_index;
  std::string thread_name;
  int steps = 0;
  int closes = 0;
  int steps_at_close = -1;  // steps already taken when the last close ran
  std::atomic<bool> released{false};
};

// Holds an environment's calls at their start until released (at the latest when this goes),
// so that a test knows a call is under way for as long as it needs.
class HeldCalls {
 public:
  explicit HeldCalls(CountingControl& control) : control_(control), entered_before_(control.entered.load()) {
    std::lock_guard lock(control_.mutex);
    control_.hold = release_.get_future().share();
  }
  ~HeldCalls() { release(); }
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  // True once a call begun since the hold is waiting in it.
  bool call_waiting() const {
    return eventually([this] { return control_.entered.load() > entered_before_; });
  }
  void release() {
    if (std::exchange(released_, true)) return;
    release_.set_value();
  }

 private:
  CountingControl& control_;
  const int entered_before_;
  std::promise<void> release_;
  bool released_ = false;
};

// One walker; episode of `episode_length` steps; reward = steps taken so far.
struct Walker {
  int episode_length = 3;
  float position = 0;
  std::int64_t steps = 0;
  bool done = false;

  void reset(std::optional<std::int64_t> seed) {
    position = seed ? static_cast<float>(*seed % 3) : 0.0F;
    steps = 0;
    done = false;
  }
  ValueTree observation(bool nan) const {
    std::map<std::string, ValueTree, std::less<>> entries;
    entries.emplace("position", float_box({nan ? std::nanf("") : position}));
    entries.emplace("steps", ValueTree::discrete(steps));
    return ValueTree::dict(std::move(entries));
  }
  // One step under `mode`; an error when the episode ended and the mode does not reset.
  EnvResult<LaneStepResult> step(float action, AutoresetMode mode, bool nan) {
    if (done) {
      if (mode == AutoresetMode::NextStep) {
        reset(std::nullopt);
        Metadata info;
        info.emplace("autoreset", MetadataValue::boolean(true));
        return LaneStepResult{observation(nan), 0.0, false, false, std::move(info)};
      }
      return std::unexpected(EnvServeError::runtime_error("step after the episode ended; reset first"));
    }
    position += action;
    ++steps;
    const bool terminated = steps >= episode_length;
    LaneStepResult result{observation(nan), static_cast<double>(steps), terminated, false, std::nullopt};
    done = terminated;
    if (terminated && mode == AutoresetMode::SameStep) {
      Metadata info;
      info.emplace("final_steps", MetadataValue::integer(steps));
      reset(std::nullopt);
      result.observation = observation(nan);
      result.info = std::move(info);
    }
    return result;
  }
};

inline EnvContract walker_contract(AutoresetMode mode, std::uint32_t num_envs = 1) {
  EnvContract contract;
  contract.id = "Walker-v0";
  contract.observation_space = walker_observation_space();
  contract.action_space = walker_action_space();
  contract.autoreset_mode = mode;
  contract.render_mode = "rgb_array";
  contract.num_envs = num_envs;
  return contract;
}

// Shared by both environment kinds: the control's failures, delays and reported timings.
class ControlledCalls {
 public:
  explicit ControlledCalls(std::shared_ptr<CountingControl> control) : control_(std::move(control)) {}

  // Runs before each call: the failure to return, if one was asked for.
  std::optional<EnvServeError> enter() {
    std::chrono::milliseconds delay;
    std::shared_future<void> hold;
    bool throw_now = false;
    std::optional<EnvServeError> failure;
    ++control_->entered;
    {
      std::lock_guard lock(control_->mutex);
      delay = control_->delay;
      hold = control_->hold;
      control_->thread_name = current_thread_name();
      throw_now = std::exchange(control_->throw_next, false);
      failure = std::exchange(control_->fail_next, std::nullopt);
    }
    if (hold.valid()) hold.wait();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (throw_now) throw std::runtime_error("walker exploded");
    pending_.decode_ns = control_->reported_decode_ns;
    pending_.encode_ns = control_->reported_encode_ns;
    return failure;
  }
  void mark_user(std::chrono::steady_clock::time_point began) {
    pending_.user_ns = core::duration_ns(std::chrono::steady_clock::now() - began);
  }
  grpc_layer::EndpointTimings take() { return std::exchange(pending_, grpc_layer::EndpointTimings{}); }
  bool nan() {
    std::lock_guard lock(control_->mutex);
    return control_->nan_observation;
  }
  CountingControl& control() { return *control_; }

 private:
  std::shared_ptr<CountingControl> control_;
  grpc_layer::EndpointTimings pending_;
};

class CountingEnv final : public core::ScalarEnv {
 public:
  CountingEnv(AutoresetMode mode, std::shared_ptr<CountingControl> control, int episode_length = 3)
      : contract_(walker_contract(mode)),
        observation_space_(walker_observation_space()),
        action_space_(walker_action_space()),
        calls_(std::move(control)) {
    walker_.episode_length = episode_length;
  }
  ~CountingEnv() override {
    std::shared_future<void> teardown;
    {
      std::lock_guard lock(calls_.control().mutex);
      teardown = calls_.control().hold_teardown;
    }
    if (teardown.valid()) teardown.wait();
    calls_.control().released = true;
  }

  const EnvContract& contract() const override { return contract_; }
  const SpaceSpec& observation_space() const override { return observation_space_; }
  const SpaceSpec& action_space() const override { return action_space_; }
  EnvContract& mutable_contract() { return contract_; }

  asio::awaitable<std::expected<LaneResetResult, EnvServeError>> lane_reset(std::optional<std::int64_t> seed,
                                                                          std::optional<Metadata> options,
                                                                          std::int64_t) override {
    const auto began = std::chrono::steady_clock::now();
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    {
      std::lock_guard lock(calls_.control().mutex);
      calls_.control().seeds.push_back(seed);
      calls_.control().options.push_back(options);
    }
    walker_.reset(seed);
    calls_.mark_user(began);
    Metadata info;
    info.emplace("seeded", MetadataValue::boolean(seed.has_value()));
    co_return LaneResetResult{walker_.observation(calls_.nan()), std::move(info)};
  }

  asio::awaitable<std::expected<LaneStepResult, EnvServeError>> lane_step(ValueTree action, std::int64_t) override {
    const auto began = std::chrono::steady_clock::now();
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    {
      std::lock_guard lock(calls_.control().mutex);
      ++calls_.control().steps;
    }
    auto result = walker_.step(first_float(action), contract_.autoreset_mode, calls_.nan());
    calls_.mark_user(began);
    co_return result;
  }

  asio::awaitable<std::expected<std::optional<wire::ByteVector>, EnvServeError>> lane_render(
      std::optional<std::uint32_t> env_index, std::int64_t) override {
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    std::lock_guard lock(calls_.control().mutex);
    calls_.control().last_render_index = env_index;
    co_return wire::ByteVector{0x89, 'P', 'N', 'G', static_cast<std::uint8_t>(walker_.steps)};
  }

  asio::awaitable<std::expected<void, EnvServeError>> lane_close() override {
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    std::lock_guard lock(calls_.control().mutex);
    ++calls_.control().closes;
    co_return std::expected<void, EnvServeError>{};
  }

  grpc_layer::EndpointTimings take_call_timings() override { return calls_.take(); }

 private:
  EnvContract contract_;
  SpaceSpec observation_space_;
  SpaceSpec action_space_;
  ControlledCalls calls_;
  Walker walker_;
};

class CountingVectorEnv final : public core::VectorEnv {
 public:
  CountingVectorEnv(std::uint32_t num_envs, AutoresetMode mode, std::shared_ptr<CountingControl> control)
      : contract_(walker_contract(mode, num_envs)),
        observation_space_(walker_observation_space()),
        action_space_(walker_action_space()),
        walkers_(num_envs),
        calls_(std::move(control)) {}

  const EnvContract& contract() const override { return contract_; }
  std::uint32_t num_envs() const override { return static_cast<std::uint32_t>(walkers_.size()); }
  const SpaceSpec& observation_space() const override { return observation_space_; }
  const SpaceSpec& action_space() const override { return action_space_; }

  asio::awaitable<EnvResult<ResetOutcome>> reset(std::vector<std::int64_t> seeds, std::optional<Metadata> options,
                                                 std::vector<std::int32_t>, std::int64_t) override {
    const auto began = std::chrono::steady_clock::now();
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    {
      std::lock_guard lock(calls_.control().mutex);
      calls_.control().options.push_back(options);
      for (auto seed : seeds) calls_.control().seeds.push_back(seed);
    }
    ResetOutcome outcome;
    for (std::size_t lane = 0; lane < walkers_.size(); ++lane) {
      walkers_[lane].reset(lane < seeds.size() ? std::optional(seeds[lane]) : std::nullopt);
      outcome.observations.push_back(walkers_[lane].observation(calls_.nan()));
    }
    calls_.mark_user(began);
    co_return outcome;
  }

  asio::awaitable<EnvResult<StepOutcome>> step(std::vector<ValueTree> actions, std::int64_t) override {
    const auto began = std::chrono::steady_clock::now();
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    {
      std::lock_guard lock(calls_.control().mutex);
      ++calls_.control().steps;
    }
    StepOutcome outcome;
    for (std::size_t lane = 0; lane < walkers_.size(); ++lane) {
      auto result = walkers_[lane].step(first_float(actions[lane]), contract_.autoreset_mode, calls_.nan());
      if (!result) co_return std::unexpected(std::move(result.error()));
      outcome.observations.push_back(std::move(result->observation));
      outcome.rewards.push_back(result->reward);
      outcome.terminated.push_back(result->terminated);
      outcome.truncated.push_back(result->truncated);
    }
    if (drop_last_terminated) outcome.terminated.pop_back();
    calls_.mark_user(began);
    co_return outcome;
  }

  asio::awaitable<EnvResult<std::optional<wire::ByteVector>>> render(std::optional<std::uint32_t> env_index,
                                                                     std::int64_t) override {
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    std::lock_guard lock(calls_.control().mutex);
    calls_.control().last_render_index = env_index;
    if (!env_index) co_return std::optional<wire::ByteVector>{};
    co_return wire::ByteVector{0x89, 'P', 'N', 'G'};
  }

  asio::awaitable<EnvResult<std::vector<core::EpisodeRecord>>> close() override {
    if (auto failure = calls_.enter()) co_return std::unexpected(std::move(*failure));
    std::lock_guard lock(calls_.control().mutex);
    ++calls_.control().closes;
    calls_.control().steps_at_close = calls_.control().steps;
    co_return std::vector<core::EpisodeRecord>{};
  }

  grpc_layer::EndpointTimings take_call_timings() override { return calls_.take(); }

  bool drop_last_terminated = false;  // a step reply one terminated flag short

 private:
  EnvContract contract_;
  SpaceSpec observation_space_;
  SpaceSpec action_space_;
  std::vector<Walker> walkers_;
  ControlledCalls calls_;
};

// ---- Driving endpoints from a test thread -------------------------------------------------

inline async::EventLoop& test_loop() {
  static async::EventLoop loop(async::EventLoop::Options{.name = "lanes-test", .threads = 2});
  return loop;
}

template <typename T>
T run(asio::awaitable<T> operation) {
  auto outcome = async::block_on(test_loop().executor(), std::move(operation));
  EXPECT_TRUE(outcome.has_value());
  return std::move(*outcome);
}

// Two steps on `endpoint` while `control`'s environment holds its calls: the first is held in
// its call; the second is on its way (its strand has run what it queued before its first wait:
// a lane command, or a request for the vector environment's lock) and waits behind the first,
// which is released at least 50 ms later. So the second reports at least 50 ms of queue time.
template <typename Endpoint, typename Request>
void expect_a_step_behind_a_held_one_to_report_its_wait(Endpoint& endpoint, CountingControl& control,
                                                         const Request& request) {
  HeldCalls held(control);
  auto first = asio::co_spawn(test_loop().executor(), endpoint.step(request), asio::use_future);
  ASSERT_TRUE(held.call_waiting());
  auto strand = asio::make_strand(test_loop().executor());
  auto second = asio::co_spawn(strand, endpoint.step(request), asio::use_future);
  ASSERT_TRUE(wait_for_queued(strand));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.release();
  auto second_reply = second.get();
  ASSERT_TRUE(second_reply.has_value());
  EXPECT_GE(second_reply->timings.queue_ns, 50'000'000U);
  EXPECT_TRUE(first.get().has_value());
}

// One float action per lane, as the wire carries them.
inline pb::spaces_v1::SpaceValue actions_payload(const std::vector<float>& actions) {
  std::vector<ValueTree> values;
  for (float action : actions) values.push_back(float_box({action}));
  return *wire::encode_space_value(values, walker_action_space());
}

inline std::vector<ValueTree> decode_observations(const std::optional<pb::spaces_v1::SpaceValue>& observation,
                                                  std::size_t lanes) {
  auto decoded = wire::decode_space_value(observation, walker_observation_space(), lanes);
  EXPECT_TRUE(decoded.has_value());
  return decoded ? std::move(*decoded) : std::vector<ValueTree>{};
}

inline std::int64_t steps_of(const ValueTree& observation) {
  const auto& entries = observation.get_if<DictValue>()->entries;
  return entries.find("steps")->second.get_if<DiscreteValue>()->value;
}

inline float position_of(const ValueTree& observation) {
  return first_float(observation.get_if<DictValue>()->entries.find("position")->second);
}

inline pb::env_v1::StepRequest step_request(const std::vector<float>& actions,
                                            std::vector<std::uint32_t> env_indices = {}) {
  pb::env_v1::StepRequest request;
  request.action = actions_payload(actions);
  request.env_indices = std::move(env_indices);
  return request;
}

inline pb::env_v1::ResetRequest reset_request(std::vector<std::int64_t> seeds = {},
                                              std::vector<std::uint32_t> env_indices = {}) {
  pb::env_v1::ResetRequest request;
  request.seeds = std::move(seeds);
  request.env_indices = std::move(env_indices);
  return request;
}

}  // namespace tovrel::testing
