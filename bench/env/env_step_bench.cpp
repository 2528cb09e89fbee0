// Step round trips of an `EnvClient` against an `EnvServer`, through loopback TCP and a Unix
// socket, for 1 and 8 lanes with a small (float32[2]) and an image (uint8[84,84,3])
// observation per lane: one step naming every lane, and 8 concurrent steps each naming one
// lane. Two endpoints: one that answers from memory at once (the server's own cost), and
// lanes of C++ environments that do nothing (the lane endpoint's cost: each lane's command
// crosses to its thread, which writes the reply). The raw echo floors of bench_grpc (our
// stream stack, gRPC's completion-queue and synchronous APIs) are compiled into this binary
// so that all run in the same process and the same run. Reports the p50 and p99 round trip
// in microseconds and the context switches per round (client and server share the process);
// BM_EnvStepRatios prints each step's p50 against the completion-queue floor and 8
// concurrent steps against one.
#include "../grpc/stream_echo_bench.cpp"

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "core/env/lanes/lanes.hpp"
#include "grpc/env/client/env_client.hpp"
#include "grpc/wire/leaves/leaves.hpp"
#include "grpc/env/server/server.hpp"
#include "grpc/server/server.hpp"
#include "runtime/async/channel.hpp"

namespace {

namespace env = tovrel::pb::env_v1;

// Answers every reset and step at once with observations of the configured size per lane.
class NoopEndpoint final : public tovrel::grpc_layer::EnvEndpoint {
 public:
  NoopEndpoint(std::uint32_t lanes, bool image) : lanes_(lanes) {
    contract_.id = "Noop-v0";
    contract_.autoreset_mode = tovrel::AutoresetMode::NextStep;
    contract_.observation_space =
        image ? *tovrel::SpaceSpec::box_space({84, 84, 3}, tovrel::UniformBounds{0, 255}, tovrel::DType::Uint8)
              : *tovrel::SpaceSpec::box_space({2}, tovrel::UnboundedBounds{}, tovrel::DType::Float32);
    contract_.action_space = *tovrel::SpaceSpec::discrete(3, 0, tovrel::DType::Int64);
    lane_bytes_ = image ? 84 * 84 * 3 : 2 * sizeof(float);
  }
  const tovrel::EnvContract& contract() const override { return contract_; }
  std::uint32_t num_envs() const override { return lanes_; }
  bool supports_subset() const override { return true; }
  // Answers from memory at once: served right on the polling thread, as lanes are.
  bool calls_never_block() const override { return true; }

  asio::awaitable<tovrel::grpc_layer::EndpointResult<env::ResetResponse>> reset(env::ResetRequest request) const override {
    env::ResetResponse reply;
    reply.observation = observation(request.env_indices.empty() ? lanes_ : request.env_indices.size());
    co_return tovrel::grpc_layer::EndpointReply<env::ResetResponse>{std::move(reply), {}};
  }
  asio::awaitable<tovrel::grpc_layer::EndpointResult<env::StepResponse>> step(env::StepRequest request) const override {
    const std::size_t count = request.env_indices.empty() ? lanes_ : request.env_indices.size();
    env::StepResponse reply;
    reply.observation = observation(count);
    reply.rewards.assign(count, 0.0);
    reply.terminated_mask.assign(count, 0);
    reply.truncated_mask.assign(count, 0);
    co_return tovrel::grpc_layer::EndpointReply<env::StepResponse>{std::move(reply), {}};
  }
  asio::awaitable<tovrel::grpc_layer::EndpointResult<env::RenderResponse>> render(env::RenderRequest) const override {
    co_return tovrel::grpc_layer::EndpointReply<env::RenderResponse>{};
  }
  asio::awaitable<std::expected<void, tovrel::grpc_layer::EnvFailure>> close() const override {
    co_return std::expected<void, tovrel::grpc_layer::EnvFailure>{};
  }

 private:
  tovrel::pb::spaces_v1::SpaceValue observation(std::size_t lanes) const {
    tovrel::pb::spaces_v1::SpaceValue value;
    value.leaves.push_back(tovrel::wire::SharedBytes::adopt(tovrel::wire::ByteVector(lanes * lane_bytes_, 0)));
    return value;
  }

  std::uint32_t lanes_;
  std::size_t lane_bytes_ = 0;
  tovrel::EnvContract contract_;
};

tovrel::SpaceSpec lane_observation_space(bool image) {
  return image ? *tovrel::SpaceSpec::box_space({84, 84, 3}, tovrel::UniformBounds{0, 255}, tovrel::DType::Uint8)
               : *tovrel::SpaceSpec::box_space({2}, tovrel::UniformBounds{-1, 1}, tovrel::DType::Float32);
}
tovrel::SpaceSpec lane_action_space() { return *tovrel::SpaceSpec::discrete(3, 0, tovrel::DType::Int64); }

// A C++ environment that does nothing: its lane's cost is all there is.
class NoopLaneEnv final : public tovrel::core::ScalarEnv {
 public:
  explicit NoopLaneEnv(bool image) : observation_space_(lane_observation_space(image)) {
    contract_.id = "NoopLane-v0";
    contract_.observation_space = observation_space_;
    contract_.action_space = action_space_;
    contract_.autoreset_mode = tovrel::AutoresetMode::NextStep;
    contract_.num_envs = 1;
    const std::vector<std::int64_t> shape = image ? std::vector<std::int64_t>{84, 84, 3} : std::vector<std::int64_t>{2};
    const tovrel::DType dtype = image ? tovrel::DType::Uint8 : tovrel::DType::Float32;
    const std::size_t bytes = image ? 84 * 84 * 3 : 2 * sizeof(float);
    observation_ = tovrel::ValueTree::box(*tovrel::Tensor::from_bytes(std::vector<std::uint8_t>(bytes, 0), shape, dtype));
  }
  const tovrel::EnvContract& contract() const override { return contract_; }
  const tovrel::SpaceSpec& observation_space() const override { return observation_space_; }
  const tovrel::SpaceSpec& action_space() const override { return action_space_; }
  asio::awaitable<std::expected<tovrel::core::LaneResetResult, tovrel::EnvServeError>> lane_reset(
      std::optional<std::int64_t>, std::optional<tovrel::Metadata>, std::int64_t) override {
    co_return tovrel::core::LaneResetResult{observation_, std::nullopt};
  }
  asio::awaitable<std::expected<tovrel::core::LaneStepResult, tovrel::EnvServeError>> lane_step(tovrel::ValueTree,
                                                                                                std::int64_t) override {
    co_return tovrel::core::LaneStepResult{observation_, 0.0, false, false, std::nullopt};
  }
  asio::awaitable<std::expected<std::optional<tovrel::wire::ByteVector>, tovrel::EnvServeError>> lane_render(
      std::optional<std::uint32_t>, std::int64_t) override {
    co_return std::optional<tovrel::wire::ByteVector>{};
  }
  asio::awaitable<std::expected<void, tovrel::EnvServeError>> lane_close() override {
    co_return std::expected<void, tovrel::EnvServeError>{};
  }
  tovrel::grpc_layer::EndpointTimings take_call_timings() override { return {}; }

 private:
  tovrel::EnvContract contract_;
  tovrel::SpaceSpec observation_space_;
  tovrel::SpaceSpec action_space_ = lane_action_space();
  tovrel::ValueTree observation_ = tovrel::ValueTree::discrete(0);  // replaced by the constructor
};

std::shared_ptr<const EnvEndpoint> make_endpoint(bool lane_threads, std::uint32_t lanes, bool image) {
  if (!lane_threads) return std::make_shared<NoopEndpoint>(lanes, image);
  std::vector<std::unique_ptr<tovrel::core::ScalarEnv>> environments;
  for (std::uint32_t lane = 0; lane < lanes; ++lane) environments.push_back(std::make_unique<NoopLaneEnv>(image));
  auto endpoint = std::move(*tovrel::core::LaneEnv::create(std::move(environments)));
  endpoint->attach_checker(std::make_shared<const tovrel::core::ConformanceChecker>(tovrel::ValidationPolicy::Warn));
  return endpoint;
}

// Zero actions for `count` lanes, as the step request carries them.
tovrel::pb::spaces_v1::SpaceValue zero_actions(std::size_t count) {
  std::vector<tovrel::ValueTree> actions(count, tovrel::ValueTree::discrete(0));
  return *tovrel::wire::encode_space_value(actions, lane_action_space());
}

class ServedNoop {
 public:
  ServedNoop(std::shared_ptr<const EnvEndpoint> endpoint, bool over_tcp)
      : server_(std::make_shared<EnvServer>(std::move(endpoint), EnvServerOptions{})),
        stop_(loop_.get(), asio::steady_timer::time_point::max()) {
    // Named apart from the client's loop, so a per-thread count tells them apart.
    asio::post(loop_.get(), [] { pthread_setname_np(pthread_self(), "server-loop"); });
    auto listener = bind_listener(over_tcp ? ListenAddress::tcp("127.0.0.1", 0) : ListenAddress::unix_path(socket_path("env")));
    if (!listener) throw std::runtime_error(listener.error().message);
    const ListenAddress bound = *listener->bound_address();
    text_ = over_tcp ? "tcp://" + bound.to_string() : "unix://" + bound.to_string();
    grpc_ = std::move(*GrpcServer::start(std::move(*listener), {build_env_service(server_)}, loop_.get().get_executor()));
    serving_ = asio::co_spawn(loop_.get(), grpc_->serve(wait()), asio::use_future);
  }
  ~ServedNoop() {
    grpc_->cancel_all_calls();
    asio::post(loop_.get(), [this] { stop_.cancel(); });
    serving_.get();
  }
  const std::string& text() const { return text_; }

 private:
  asio::awaitable<void> wait() {
    std::error_code ignored;
    co_await stop_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::shared_ptr<EnvServer> server_;
  Loop loop_;
  asio::steady_timer stop_;
  std::unique_ptr<GrpcServer> grpc_;
  std::future<std::expected<void, ListenerError>> serving_;
  std::string text_;
};

asio::awaitable<void> one_step(EnvClient client, env::StepRequest request,
                               tovrel::async::ChannelSender<bool> done) {
  auto reply = co_await client.step(std::move(request));
  (void)done.try_send(reply.has_value());
}

// `count` rounds of `concurrent` steps (each naming one lane when concurrent > 1, else every
// lane); the latency of each round into `latencies`. Returns the seconds taken, or -1.
asio::awaitable<double> step_rounds(EnvClient client, std::uint32_t lanes, int concurrent, std::int64_t count,
                                    std::vector<double>* latencies) {
  const tovrel::pb::spaces_v1::SpaceValue all_lanes_action = zero_actions(lanes);
  const tovrel::pb::spaces_v1::SpaceValue one_lane_action = zero_actions(1);
  const auto started = Clock::now();
  for (std::int64_t round = 0; round < count; ++round) {
    const auto begin = Clock::now();
    if (concurrent == 1) {
      env::StepRequest request;
      request.action = all_lanes_action;
      auto reply = co_await client.step(std::move(request));
      if (!reply) co_return -1.0;
    } else {
      // Each step runs as its own task; the round ends when all have answered.
      auto executor = co_await asio::this_coro::executor;
      auto done = tovrel::async::make_channel<bool>();
      for (int lane = 0; lane < concurrent; ++lane) {
        env::StepRequest request;
        request.env_indices.push_back(static_cast<std::uint32_t>(lane));
        request.action = one_lane_action;
        asio::co_spawn(executor, one_step(client, std::move(request), done.first), asio::detached);
      }
      for (int lane = 0; lane < concurrent; ++lane) {
        auto ok = co_await done.second.receive();
        if (!ok || !*ok) co_return -1.0;
      }
    }
    latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

namespace {

// Args: transport (0 TCP, 1 Unix), lane threads (0: answered at once, 1: C++ lanes), lanes,
// image observation (0/1), concurrent steps.
void BM_EnvStep(benchmark::State& state) {
  const bool over_tcp = state.range(0) == tcp;
  const bool lane_threads = state.range(1) != 0;
  const auto lanes = static_cast<std::uint32_t>(state.range(2));
  const bool image = state.range(3) != 0;
  const int concurrent = static_cast<int>(state.range(4));
  ServedNoop served(make_endpoint(lane_threads, lanes, image), over_tcp);
  Loop client_loop;
  auto connected = asio::co_spawn(client_loop.get(), EnvClient::connect(served.text()), asio::use_future).get();
  if (!connected) {
    state.SkipWithError(connected.error().to_string().c_str());
    return;
  }
  EnvClient client = std::move(*connected);
  auto handshaken = asio::co_spawn(client_loop.get(), client.handshake(), asio::use_future).get();
  auto reset = asio::co_spawn(client_loop.get(), client.reset(env::ResetRequest{}), asio::use_future).get();
  if (!handshaken || !reset) {
    state.SkipWithError("handshake or reset failed");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  const std::int64_t batch = image ? 16 : 128;
  SwitchCounter switches;
  while (state.KeepRunningBatch(batch)) {
    switches.start();
    const double seconds =
        asio::co_spawn(client_loop.get(), step_rounds(client, lanes, concurrent, batch, &latencies), asio::use_future)
            .get();
    if (seconds < 0) {
      state.SkipWithError("step failed");
      break;
    }
    state.SetIterationTime(seconds);
    switches.stop(batch);
  }
  report(state, latencies, 0, switches);
  (void)asio::co_spawn(client_loop.get(), client.close_envs(), asio::use_future).get();
}

void env_cases(benchmark::internal::Benchmark* benchmark) {
  for (int transport : {unix_socket, tcp}) {
    for (int lane_threads : {0, 1}) {
      for (int image : {0, 1}) {
        benchmark->Args({transport, lane_threads, 1, image, 1});
        benchmark->Args({transport, lane_threads, 8, image, 1});
        benchmark->Args({transport, lane_threads, 8, image, 8});
      }
    }
  }
  benchmark->ArgNames({"unix", "threads", "lanes", "image", "concurrent"})
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_EnvStep)->Apply(env_cases);

}  // namespace

namespace {

// The console output, then the ratios the step path is held to, from the p50 round trips of
// this run: a step against the completion-queue echo floor, 8 concurrent lane-addressed
// steps (one round) against one step of one lane, with the context switches beside them.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto p50 = run.counters.find("p50_us");
      const auto switches = run.counters.find("switches_per_rt");
      if (p50 == run.counters.end() || switches == run.counters.end()) continue;
      results_[run.benchmark_name()] = Figures{p50->second.value, switches->second.value};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("\nload average %.2f %.2f %.2f (a shared machine: figures are noisy)\n", load[0], load[1], load[2]);
    std::printf("p50 ratios of this run (context switches per round trip in brackets):\n");
    for (const char* transport : {"unix:1", "unix:0"}) {
      const auto floor = find(std::string("BM_FloorCompletionQueue/") + transport + "/bytes:16/manual_time");
      for (const char* threads : {"threads:0", "threads:1"}) {
        const std::string prefix = std::string("BM_EnvStep/") + transport + "/" + threads;
        const auto one = find(prefix + "/lanes:1/image:0/concurrent:1/manual_time");
        const auto eight = find(prefix + "/lanes:8/image:0/concurrent:8/manual_time");
        const char* kind = std::string_view(threads) == "threads:0" ? "answered at once" : "C++ lane threads";
        const char* socket = std::string_view(transport) == "unix:1" ? "unix" : "tcp";
        if (one && floor) {
          std::printf("  %-4s %-16s one lane / CQ echo floor:   %5.2fx  (%.1f us [%.1f] / %.1f us [%.1f]; goal 1.2x)\n",
                      socket, kind, one->p50_us / floor->p50_us, one->p50_us, one->switches, floor->p50_us,
                      floor->switches);
        }
        if (one && eight) {
          std::printf("  %-4s %-16s 8 concurrent lanes / one:  %5.2fx  (%.1f us [%.1f] / %.1f us [%.1f]; goal 2x)\n",
                      socket, kind, eight->p50_us / one->p50_us, eight->p50_us, eight->switches, one->p50_us,
                      one->switches);
        }
      }
    }
  }

 private:
  struct Figures {
    double p50_us = 0;
    double switches = 0;
  };
  std::optional<Figures> find(const std::string& name) const {
    const auto found = results_.find(name);
    if (found == results_.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, Figures> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
