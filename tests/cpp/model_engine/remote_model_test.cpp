// The remote model against this project's own model server on loopback: the engine runs a
// scripted worker, so every request the route sends is seen as the model sees it.
#include "core/model/remote/remote_model.hpp"
#include "base/log.hpp"
#include "core/model/server/model_server.hpp"
#include "grpc/health/health_service.hpp"
#include "grpc/model/client/model_client.hpp"
#include "grpc/routing_fixture.hpp"
#include "model_engine/engine_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::model::testing {
namespace {

using grpc_layer::testing::ServedRoutes;

// A second engine, served, shares the fixture's worker, configure and pool, and is exposed over
// gRPC. The remote model's requests therefore reach the same scripted worker the tests inspect.
class RemoteModelTest : public EngineTest {
 protected:
  std::shared_ptr<ModelEngine> served =
      std::make_shared<ModelEngine>(worker, configure, pool.executor());
  std::unique_ptr<ServedRoutes> server;

  void SetUp() override {
    // The server gets a slot holding served, an empty route table, and served's adapter resolver,
    // which is used to resolve routes for incoming clients.
    auto model_server = std::make_shared<ModelServer>(
        ModelServeOptions{},
        ModelRequestContext{std::make_shared<ServedModelSlot>(served), std::make_shared<ServedRouteTable>(),
                            served->adapter_resolver()},
        grpc_layer::ShutdownSignal(), std::nullopt);
    std::vector<grpc_layer::ServiceRoutes> services;
    services.push_back(build_model_service(model_server));
    server = std::make_unique<ServedRoutes>(std::move(services));
  }

  std::string endpoint() const {
    // Expects the server to listen on TCP and builds a host:port endpoint from it.
    const auto& tcp = std::get<grpc_layer::TcpListenAddress>(server->address().kind);
    return tcp.host + ":" + std::to_string(tcp.port);
  }

  core::RemoteModel connect(SpaceSpec observation, SpaceSpec action) {
    EnvContract contract;
    // The contract sent on connect has id scripted and the spaces chosen by each test.
    contract.id = "scripted";
    contract.observation_space = std::move(observation);
    contract.action_space = std::move(action);
    auto remote = run(core::RemoteModel::connect(endpoint(), std::move(contract)));
    EXPECT_TRUE(remote.has_value()) << (remote ? "" : remote.error().to_string());
    return std::move(*remote);
  }

  std::vector<std::string> calls() {
    // The worker runs on the server's threads, so its calls list is copied under its mutex.
    std::lock_guard guard(worker->mutex);
    return worker->calls;
  }
};

// Reads the integer of a discrete action.
std::int64_t discrete_of(const ValueTree& value) { return value.get_if<DiscreteValue>()->value; }

TEST_F(RemoteModelTest, ChunksReplayLocallyAndEpisodeEndsReachTheModelBeforeTheNextChunk) {
  configure->next = std::nullopt;  // no plan: the worker's spec-less predict plans the chunk
  int chunks = 0;
  // Chunk n answers 10n for its first step and 10n + step for the rest, so with horizon 4 the
  // first chunk is 10, 11, 12, 13.
  worker->on_spec_less = [&](ValidatedPredict, std::uint32_t horizon) -> ModelResult<PredictActions> {
    ++chunks;
    PredictActions actions{{ValueTree::discrete(10 * chunks)}, {}};
    for (std::uint32_t step = 1; step < horizon; ++step) actions.further_steps.push_back({ValueTree::discrete(10 * chunks + step)});
    return actions;
  };
  auto remote = connect(box({3}, -8, 8), *SpaceSpec::discrete(100, 0, DType::Int64));
  remote.set_execution_horizon(4);
  const ValueTree observation = ValueTree::box(f32_tensor({0.0f, 0.0f, 0.0f}));

  auto before_reset = run(remote.predict(observation));
  ASSERT_FALSE(before_reset.has_value());
  // A predict before any reset is refused on the client, before a request is sent.
  EXPECT_EQ(before_reset.error().to_string(), "internal error: call reset() before predict()");

  remote.reset(7);
  std::vector<std::int64_t> actions;
  for (int call = 0; call < 6; ++call) {
    auto action = run(remote.predict(observation));
    ASSERT_TRUE(action.has_value()) << action.error().to_string();
    actions.push_back(discrete_of(*action));
  }
  // Six predicts use one full chunk and the first two actions of the second: two model calls, the
  // other four actions replayed locally.
  EXPECT_EQ(actions, (std::vector<std::int64_t>{10, 11, 12, 13, 20, 21}));
  const std::string first_episode = *remote.episode_id();
  // Resetting drops the unused 22 and 23, and ends the first episode on the model before the next
  // chunk is asked for.
  remote.reset(std::nullopt);  // two actions of the second chunk are dropped
  auto action = run(remote.predict(observation));
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(discrete_of(*action), 30);
  EXPECT_EQ(calls(), (std::vector<std::string>{"spec_less:4", "spec_less:4", "end:" + first_episode, "spec_less:4"}));
  // The last response carried the server's endpoint timing.
  EXPECT_TRUE(remote.client().last_timings().endpoint_total_ns.has_value());

  const std::string second_episode = *remote.episode_id();
  // Closing ends the open episode on the model and leaves no episode id.
  auto closed = run(remote.close());
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  EXPECT_EQ(calls().back(), "end:" + second_episode);
  EXPECT_FALSE(remote.episode_id().has_value());
}

TEST_F(RemoteModelTest, ModelFailuresAndAStoppedServerReachTheCaller) {
  configure->next = std::nullopt;
  worker->on_spec_less = [](ValidatedPredict, std::uint32_t) -> ModelResult<PredictActions> {
    // The worker's internal error comes back to the remote caller as a Model error whose text
    // still contains the worker's message.
    return std::unexpected(CoreError::internal("policy exploded"));
  };
  auto remote = connect(box({3}, -8, 8), *SpaceSpec::discrete(2, 0, DType::Int64));
  remote.reset(1);
  const ValueTree observation = ValueTree::box(f32_tensor({0.0f, 0.0f, 0.0f}));
  auto failed = run(remote.predict(observation));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Model);
  EXPECT_NE(failed.error().text().find("policy exploded"), std::string::npos) << failed.error().text();

  // A two-element observation does not match the three-element box, so the request fails as an
  // Internal error.
  auto refused = run(remote.predict(ValueTree::box(f32_tensor({0.0f, 0.0f}))));  // the wrong shape
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Internal);

  log::CaptureSink logs(log::Level::debug);
  // After the server stops, the next predict fails with a Connection error.
  ASSERT_TRUE(server->stop().has_value());
  auto gone = run(remote.predict(observation));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), CoreError::Kind::Connection) << gone.error().to_string();
  // The reader has ended: a later request fails at once.
  auto again = run(remote.predict(observation));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "connection error: connection closed") << again.error().to_string();
  // Each failure went back to its caller: the client's own lines only follow it, at DEBUG.
  bool followed = false;
  // Only lines logged under the two client targets are checked; each must be at DEBUG, and at
  // least one must exist.
  for (const log::Event& event : logs.events()) {
    if (event.target == grpc_layer::model_client_log_target || event.target == grpc_layer::model_stream_log_target) {
      followed = true;
      EXPECT_EQ(event.level, log::Level::debug) << event.message;
    }
  }
  EXPECT_TRUE(followed);
}

TEST_F(RemoteModelTest, ObservationsSeenWhileReplayingReachTheModelAsHistory) {
  // The image route stacks four frames and asks for history, so observations replayed locally must
  // still reach the model.
  configure->next = image_route();  // stacks four frames: the model asks for history
  std::vector<std::uint8_t> windows;  // the centre pixel of each stacked frame, per chunk call
  worker->on_chunk = [&](PayloadValue input, std::uint32_t horizon,
                         const mpb::EpisodeInfo&) -> ModelResult<std::optional<PayloadValue>> {
    const Tensor& stack = std::get<Tensor>(std::get<adapters::PayloadMap>(input.value).at("cam").value);
    for (std::size_t frame = 0; frame < 4; ++frame) {
      windows.push_back(static_cast<std::uint8_t>(adapters::tensor_to_f64s(stack)[frame * 8 * 8 * 3 + 4 * 8 * 3 + 12]));
    }
    // Answers a full chunk of horizon zeros, shape [horizon, 1], so every step replays locally.
    std::vector<float> steps(horizon, 0.0f);
    return std::optional<PayloadValue>{f32(steps, {static_cast<std::int64_t>(horizon), 1})};
  };
  worker->on_predict = [](PayloadValue, const mpb::EpisodeInfo&) -> ModelResult<PayloadValue> { return f32({0.0f}); };
  auto remote = connect(image_space(), box({1}, 0, 1));
  remote.set_execution_horizon(3);
  remote.reset(std::nullopt);
  // At horizon 3, predicts 1 and 4 ask for chunks. Observations 10 and 20 are seen while replaying
  // and travel with the second request as history rows.
  for (std::uint8_t pixel : {30, 10, 20, 40}) {
    ValueTree observation = ValueTree::box(
        *Tensor::from_bytes(std::vector<std::uint8_t>(40 * 60 * 3, pixel), {40, 60, 3}, DType::Uint8));
    auto action = run(remote.predict(std::move(observation)));
    ASSERT_TRUE(action.has_value()) << action.error().to_string();
  }
  // Two chunk calls; the second window holds steps 0..3, two of them sent as history frames.
  ASSERT_EQ(windows.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(windows.begin() + 4, windows.end()), (std::vector<std::uint8_t>{30, 10, 20, 40}));
}

}  // namespace
}  // namespace tovrel::model::testing
