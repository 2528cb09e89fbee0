// A scriptable model worker, a configure hook that answers a prepared route, real adapter
// plans resolved from documents, and an engine on a real two-thread blocking pool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "adapters/apply/value_casts.hpp"
#include "adapters/plan/resolve.hpp"
#include "core/model/engine/engine.hpp"
#include "grpc/wire/leaves/leaf_decoder.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"
#include "runtime/async/block_on.hpp"
#include "runtime/async/event_loop.hpp"

namespace tovrel::model::testing {

namespace mpb = pb::model_v1;

// Every element gets the same bounds, low to high. The result of box_space is dereferenced without
// a check, so callers pass shapes and bounds it accepts.
inline SpaceSpec box(std::vector<std::int64_t> shape, double low, double high, DType dtype = DType::Float32) {
  return *SpaceSpec::box_space(std::move(shape), UniformBounds{low, high}, dtype);
}

// An empty shape becomes one dimension the length of the list, so {1, 2, 3} gives shape {3}. Each
// float is copied raw as 4 bytes, and an empty list gives a zero-length buffer with no copy.
inline Tensor f32_tensor(std::vector<float> values, std::vector<std::int64_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<std::int64_t>(values.size())};
  std::vector<std::uint8_t> bytes(values.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return Tensor::from_bytes(std::move(bytes), std::move(shape), DType::Float32).value();
}

inline PayloadValue f32(std::vector<float> values, std::vector<std::int64_t> shape = {}) {
  return PayloadValue{f32_tensor(std::move(values), std::move(shape))};
}

// Reads a box leaf's tensor back as doubles, in tensor order, through the adapters' cast. Tests
// use it to compare decoded actions with plain number lists.
inline std::vector<double> f64s(const ValueTree& value) {
  const Tensor& tensor = value.get_if<BoxValue>()->tensor;
  std::vector<double> out;
  for (double x : adapters::tensor_to_f64s(tensor)) out.push_back(x);
  return out;
}

// Pendulum: state observation of 3, one torque in [-2, 2]; the model acts in [-1, 1].
inline const std::string kPendulumTags =
    R"({"observation":{"type":"state","role":"proprio/joint_pos"},)"
    R"("action":{"components":[{"role":"action/joint_pos","dim":1,"range":[-2,2]}]}})";
inline const std::string kPendulumSpec =
    R"({"input":{"type":"state","components":["proprio/joint_pos"]},)"
    R"("output":{"components":[{"role":"action/joint_pos","dim":1,"range":[-1,1]}]}})";
// A 40x60 picture stacked 4 deep at 8x8: 192 bytes a frame.
inline const std::string kImageTags =
    R"({"observation":{"type":"image","role":"image/primary"},"action":{"components":[{"role":"action/discrete","dim":1}]}})";
inline const std::string kImageSpec =
    R"({"input":{"cam":{"type":"image","role":"image/primary","height":8,"width":8,"fit":["pad"],"stack":4}},)"
    R"("output":{"components":[{"role":"action/discrete","dim":1}]}})";

// Builds a real plan from the env tags, both spaces and the model spec, calling resolve with false
// as its last argument. Parse or resolve failures only mark the test failed. The plan is held as a
// shared const pointer, so copies of the route share one plan.
inline RouteAdapter resolve_route(const std::string& tags, const SpaceSpec& obs, const SpaceSpec& act,
                                  const std::string& spec) {
  auto env_tags = adapters::parse_env_tags(tags);
  auto model_spec = adapters::parse_model_spec(spec);
  EXPECT_TRUE(env_tags && model_spec);
  auto plan = adapters::resolve(*env_tags, adapters::SpaceView::from_space_spec(obs),
                                adapters::SpaceView::from_space_spec(act), *model_spec, false);
  EXPECT_TRUE(plan) << plan.error().message;
  RouteAdapter route;
  route.plan = std::make_shared<const adapters::AdapterPlan>(std::move(*plan));
  route.observation_space = obs;
  route.action_space = act;
  return route;
}

// The environment observes three values in [-8, 8] and takes one torque in [-2, 2], matching the
// ranges in kPendulumTags.
inline RouteAdapter pendulum_route() { return resolve_route(kPendulumTags, box({3}, -8, 8), box({1}, -2, 2), kPendulumSpec); }
inline SpaceSpec image_space() { return box({40, 60, 3}, 0, 255, DType::Uint8); }
// The image route's action space is one value in [0, 1], paired with the uint8 picture from
// image_space.
inline RouteAdapter image_route() { return resolve_route(kImageTags, image_space(), box({1}, 0, 1), kImageSpec); }

// Each capability the worker reports follows from whether its hook is set. A test opts into the
// chunk, batch or chunk-batch paths just by assigning the function. predict, predict_chunk,
// predict_batch and predict_chunk_batch call their hooks without a check, so a test that reaches
// them must set them. Only spec-less predict and episode end have defaults.
class ScriptedWorker final : public ModelWorker {
 public:
  // Returned as is by native_chunk; it is empty unless a test sets it.
  std::optional<std::uint32_t> native;
  bool fusion = true;
  std::function<ModelResult<PayloadValue>(PayloadValue, const mpb::EpisodeInfo&)> on_predict;
  std::function<ModelResult<std::optional<PayloadValue>>(PayloadValue, std::uint32_t, const mpb::EpisodeInfo&)>
      on_chunk;
  std::function<ModelResult<std::vector<PayloadValue>>(std::vector<PayloadValue>)> on_batch;
  std::function<ModelResult<std::vector<PayloadValue>>(std::vector<PayloadValue>, std::uint32_t)> on_chunk_batch;
  std::function<ModelResult<PredictActions>(ValidatedPredict, std::uint32_t)> on_spec_less;
  std::function<ModelResult<void>(std::string_view)> on_end;

  // Guards calls. The engine calls the worker from pool threads while the test reads calls under
  // this same lock.
  std::mutex mutex;
  std::vector<std::string> calls;  // "predict", "batch:<lanes>", "chunk:<h>", ...

  void record(std::string call) {
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
  }

  std::optional<std::uint32_t> native_chunk() const override { return native; }
  bool has_predict_chunk() const override { return bool(on_chunk); }
  bool has_predict_batch() const override { return bool(on_batch); }
  bool has_predict_chunk_batch() const override { return bool(on_chunk_batch); }
  // Fusion needs both the flag and a batch hook. With fusion true but neither on_batch nor
  // on_chunk_batch set, this reports false.
  bool allows_fusion() const override { return fusion && (on_batch || on_chunk_batch); }

  ModelResult<PayloadValue> predict(PayloadValue input, const mpb::EpisodeInfo& info) override {
    // Only the episode id is recorded, not the input, so tests can check which lane ran.
    record("predict:" + info.episode_id);
    return on_predict(std::move(input), info);
  }
  ModelResult<std::optional<PayloadValue>> predict_chunk(PayloadValue input, std::uint32_t horizon,
                                                         const mpb::EpisodeInfo& info) override {
    record("chunk:" + std::to_string(horizon));
    return on_chunk(std::move(input), horizon, info);
  }
  ModelResult<std::vector<PayloadValue>> predict_batch(std::vector<PayloadValue> inputs,
                                                       std::span<const mpb::EpisodeInfo>) override {
    // Records the lane count. The episode infos are not passed on to on_batch.
    record("batch:" + std::to_string(inputs.size()));
    return on_batch(std::move(inputs));
  }
  ModelResult<std::vector<PayloadValue>> predict_chunk_batch(std::vector<PayloadValue> inputs, std::uint32_t horizon,
                                                             std::span<const mpb::EpisodeInfo>) override {
    record("chunk_batch:" + std::to_string(inputs.size()) + "@" + std::to_string(horizon));
    return on_chunk_batch(std::move(inputs), horizon);
  }
  ModelResult<PredictActions> predict_spec_less(ValidatedPredict request, std::uint32_t horizon) override {
    record("spec_less:" + std::to_string(horizon));
    if (on_spec_less) return on_spec_less(std::move(request), horizon);
    // With no script, the reply is one discrete 0 action and no further steps, so tests that never
    // set on_spec_less still get an answer.
    return PredictActions{{ValueTree::discrete(0)}, {}};
  }
  ModelResult<void> on_episode_end(std::string_view id) override {
    record("end:" + std::string(id));
    return on_end ? on_end(id) : ModelResult<void>{};
  }
  ModelResult<void> on_close() override {
    record("close");
    return {};
  }
};

// Answers each resolve with the route set last (none: a route without a plan).
class PreparedConfigure final : public ConfigureHook {
 public:
  // Handed back unchanged on every configure call until a test replaces it. An empty optional is a
  // successful answer that carries no route.
  std::optional<RouteAdapter> next;
  // Checked before next, so a set failure wins over any prepared route.
  std::optional<CoreError> failure;
  // Counts every configure call, failed ones included.
  int calls = 0;
  ModelResult<std::optional<RouteAdapter>> configure(std::string_view, const EnvContract&) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    return next;
  }
};

// Test coroutines run on the one-thread loop, while the engine gets the two-thread pool as its
// blocking executor. Members are built in declaration order, so loop, pool, worker and configure
// must come before engine, which is constructed from them.
class EngineTest : public ::testing::Test {
 protected:
  async::EventLoop loop{{"engine-test", 1}};
  async::EventLoop pool{{"engine-pool", 2}};
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
  std::shared_ptr<PreparedConfigure> configure = std::make_shared<PreparedConfigure>();
  ModelEngine engine{worker, configure, pool.executor()};

  // Blocks the test thread until the operation finishes on loop, then unwraps the result that
  // block_on returns.
  template <typename T>
  T run(asio::awaitable<T> operation) {
    auto result = async::block_on(loop.executor(), std::move(operation));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  ModelResult<mpb::ResolveAdapterResponse> resolve(std::string env_id, std::optional<RouteAdapter> route,
                                                   std::uint32_t horizon, bool delivers_history = false,
                                                   std::uint32_t num_envs = 0) {
    // The prepared route is set before the call, so the configure hook answers this resolve with
    // it.
    configure->next = std::move(route);
    EnvContract env;
    // Only num_envs is set; every other field of the contract keeps its default.
    env.num_envs = num_envs;
    return run(engine.adapter_resolver()->resolve_adapter(std::move(env_id), std::move(env), horizon, delivers_history));
  }

  // A predict of `lanes` Pendulum lanes, each observing {lane, 0, 0}.
  static ValidatedPredict pendulum_predict(std::string env_id, std::size_t lanes, std::string episode_prefix = "ep") {
    ValidatedPredict request;
    // Episode ids are the prefix plus the lane number, so two lanes with the default prefix are
    // "ep0" and "ep1".
    request.context = {"session", std::move(env_id), "req"};
    auto env = std::make_shared<EnvContract>();
    env->observation_space = box({3}, -8, 8);
    env->action_space = box({1}, -2, 2);
    std::vector<ValueTree> values;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      values.push_back(ValueTree::box(f32_tensor({static_cast<float>(lane), 0.0f, 0.0f})));
      request.episode_info.push_back({episode_prefix + std::to_string(lane), std::nullopt});
    }
    // All lanes are encoded together as one batched value in the environment's observation space.
    request.observation = *wire::encode_space_value(std::span<const ValueTree>(values), *env->observation_space);
    request.lanes = lanes;
    // The contract travels with the request so that later stages can reach its action space.
    request.env = std::move(env);
    return request;
  }
};

}  // namespace tovrel::model::testing
