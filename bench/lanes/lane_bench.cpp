// Lane endpoint throughput and overhead: steps per second of 1, 2, 4 and 8 lanes of a C++
// environment that burns a fixed amount of CPU per step, stepped through the lane endpoint,
// beside the same environments stepped directly one after the other on one thread; and the
// cost one command adds (channel send, lane wake-up, one-shot reply) over a bare call.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/env/lanes/lanes.hpp"
#include "grpc/wire/leaves/leaves.hpp"

namespace tovrel {
namespace {

using grpc_layer::EndpointTimings;
using core::LaneStepResult;

constexpr auto burn_per_step = std::chrono::microseconds(100);

SpaceSpec observation_space() { return *SpaceSpec::box_space({4}, UniformBounds{-1e9, 1e9}, DType::Float32); }
SpaceSpec action_space() { return *SpaceSpec::box_space({1}, UniformBounds{-1.0, 1.0}, DType::Float32); }

ValueTree float_box(std::vector<float> values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return ValueTree::box(*Tensor::from_bytes(std::move(bytes), {static_cast<std::int64_t>(values.size())}, DType::Float32));
}

// Spins on arithmetic until `duration` of wall time has passed (the thread stays on CPU).
double burn(std::chrono::nanoseconds duration, double seed) {
  const auto until = std::chrono::steady_clock::now() + duration;
  double x = seed;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i) x = x * 1.0000001 + 0.5;
  }
  return x;
}

class BurnEnv final : public core::ScalarEnv {
 public:
  explicit BurnEnv(std::chrono::nanoseconds per_step) : per_step_(per_step) {
    contract_.id = "Burn-v0";
    contract_.observation_space = observation_space_;
    contract_.action_space = action_space_;
    contract_.autoreset_mode = AutoresetMode::NextStep;
    contract_.num_envs = 1;
  }

  // The environment's own work, callable without any lane around it.
  LaneStepResult step_now() {
    state_ = std::fmod(burn(per_step_, state_), 1e6);
    // Kept inside the observation's bounds so no conformance warning is raised.
    return LaneStepResult{float_box({static_cast<float>(state_), 0, 0, 0}), 1.0, false, false,
                          std::nullopt};
  }

  const EnvContract& contract() const override { return contract_; }
  const SpaceSpec& observation_space() const override { return observation_space_; }
  const SpaceSpec& action_space() const override { return action_space_; }
  asio::awaitable<std::expected<core::LaneResetResult, EnvServeError>> lane_reset(std::optional<std::int64_t>,
                                                                                std::optional<Metadata>,
                                                                                std::int64_t) override {
    co_return core::LaneResetResult{float_box({0, 0, 0, 0}), std::nullopt};
  }
  asio::awaitable<std::expected<LaneStepResult, EnvServeError>> lane_step(ValueTree, std::int64_t) override {
    co_return step_now();
  }
  asio::awaitable<std::expected<std::optional<wire::ByteVector>, EnvServeError>> lane_render(std::optional<std::uint32_t>,
                                                                                          std::int64_t) override {
    co_return std::optional<wire::ByteVector>{};
  }
  asio::awaitable<std::expected<void, EnvServeError>> lane_close() override {
    co_return std::expected<void, EnvServeError>{};
  }
  grpc_layer::EndpointTimings take_call_timings() override { return {}; }

 private:
  std::chrono::nanoseconds per_step_;
  double state_ = 0.0;
  EnvContract contract_;
  SpaceSpec observation_space_ = tovrel::observation_space();
  SpaceSpec action_space_ = tovrel::action_space();
};

// Runs `body` as a coroutine on an event loop owned by the benchmark's own thread.
template <typename Body>
void run_on_this_thread(Body body) {
  asio::io_context context(1);
  asio::co_spawn(context, std::move(body), asio::detached);
  context.run();
}

void BM_DirectOneThread(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<BurnEnv>> environments;
  for (std::size_t lane = 0; lane < lanes; ++lane) environments.push_back(std::make_unique<BurnEnv>(burn_per_step));
  for (auto _ : state) {
    for (auto& environment : environments) benchmark::DoNotOptimize(environment->step_now());
  }
  state.counters["env_steps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lanes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectOneThread)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->MinTime(0.5);

void BM_LaneEndpointStep(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<core::ScalarEnv>> environments;
  for (std::size_t lane = 0; lane < lanes; ++lane) environments.push_back(std::make_unique<BurnEnv>(burn_per_step));
  auto endpoint = std::move(*core::LaneEnv::create(std::move(environments)));
  endpoint->attach_checker(std::make_shared<const core::ConformanceChecker>(ValidationPolicy::Warn));
  std::vector<ValueTree> actions(lanes, float_box({0.25F}));
  pb::env_v1::StepRequest request;
  request.action = *wire::encode_space_value(actions, action_space());
  bool failed = false;
  run_on_this_thread([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto step = endpoint->step(request);
      auto reply = co_await std::move(step);
      failed = failed || !reply.has_value();
    }
  });
  if (failed) state.SkipWithError("a step failed");
  state.counters["env_steps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lanes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LaneEndpointStep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->MinTime(0.5);

// One command to a lane whose environment does no work, and its reply: the whole price a
// lane adds to a step, against the direct call of the same environment.
void BM_LaneCommandRoundTrip(benchmark::State& state) {
  auto sender = std::move(*core::spawn_lane_thread(0, std::make_unique<BurnEnv>(std::chrono::nanoseconds(0))));
  run_on_this_thread([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto [reply, answer] = async::make_oneshot<core::LaneReply<LaneStepResult>>();
      core::LaneStepCommand command(float_box({0.0F}), 0);
      command.reply = std::move(reply);
      (void)core::send_lane_command(sender, core::LaneCommand(std::move(command)), 0);
      auto received = co_await answer.receive();
      benchmark::DoNotOptimize(received);
    }
  });
}
BENCHMARK(BM_LaneCommandRoundTrip)->UseRealTime()->MinTime(0.5);

void BM_DirectCallNoWork(benchmark::State& state) {
  BurnEnv environment(std::chrono::nanoseconds(0));
  run_on_this_thread([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto step = environment.lane_step(float_box({0.0F}), 0);
      auto result = co_await std::move(step);
      benchmark::DoNotOptimize(result);
    }
  });
}
BENCHMARK(BM_DirectCallNoWork)->UseRealTime()->MinTime(0.5);

}  // namespace
}  // namespace tovrel
