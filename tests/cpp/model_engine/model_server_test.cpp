// The model server's sessions, Handshake and Shutdown over our real gRPC server on loopback,
// a Join client on the client stream core, and serve_model's start and close outcomes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/model/server/model_server.hpp"
#include "grpc/routing_fixture.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "grpc/wire/convert/contract_convert.hpp"
#include "model_engine/engine_fixture.hpp"
#include "support/blocking_client_stream.hpp"
#include "support/eventually.hpp"

namespace tovrel::model::testing {
namespace {

using grpc_layer::CallMetadata;
using tovrel::testing::BlockingClientStream;
using grpc_layer::testing::LoopThread;
using grpc_layer::testing::ServedRoutes;

std::vector<grpc_layer::ServiceRoutes> mounted(std::shared_ptr<ModelServer> server) {
  std::vector<grpc_layer::ServiceRoutes> services;
  services.push_back(build_model_service(std::move(server)));
  return services;
}

// The call starts without waiting for the server: a refused Join is a status on the first read.
class ModelJoinClient {
 public:
  explicit ModelJoinClient(std::unique_ptr<BlockingClientStream> stream) : stream_(std::move(stream)) {}

  void send(const mpb::JoinRequest& request) {
    auto written = stream_->write(grpc_layer::encode_to_byte_buffer(request));
    ASSERT_TRUE(written) << written.error().error_message();
  }
  // The next reply; nothing once the call has ended normally.
  std::optional<mpb::JoinResponse> read() {
    auto outcome = stream_->read();
    if (!outcome) return std::nullopt;
    if (!outcome->has_value()) {
      ADD_FAILURE() << "stream failed: " << outcome->error().error_message();
      return std::nullopt;
    }
    auto response = grpc_layer::decode_message<mpb::JoinResponse>(**outcome);
    EXPECT_TRUE(response);
    return response ? std::optional(std::move(*response)) : std::nullopt;
  }
  // How a refused call ended: the status of its first read (OK if it was answered or ended cleanly).
  ::grpc::Status refusal() {
    auto outcome = stream_->read();
    return outcome && !outcome->has_value() ? outcome->error() : ::grpc::Status::OK;
  }
  void writes_done() { stream_->writes_done(); }
  void cancel() { stream_->cancel(); }

 private:
  std::unique_ptr<BlockingClientStream> stream_;
};

mpb::AdapterContext context_of(std::string env_id) { return {"session", std::move(env_id), "req"}; }

mpb::JoinRequest join_request(std::string id, decltype(mpb::JoinRequest::kind) kind) {
  mpb::JoinRequest request;
  request.request_id = std::move(id);
  request.kind = std::move(kind);
  return request;
}

pb::core_v1::EnvSpec pendulum_spec() {
  EnvContract env;
  env.id = "Pendulum-v1";
  env.observation_space = box({3}, -8, 8);
  env.action_space = box({1}, -2, 2);
  return wire::env_spec_to_proto(env);
}

mpb::JoinRequest resolve_request(std::string id, std::string env_id, std::uint32_t horizon = 1) {
  mpb::ResolveAdapterRequest resolve;
  resolve.context = context_of(std::move(env_id));
  resolve.env_spec = pendulum_spec();
  resolve.execution_horizon = horizon;
  return join_request(std::move(id), std::move(resolve));
}

mpb::JoinRequest predict_request(std::string id, std::string env_id, std::string episode) {
  mpb::PredictRequest predict;
  predict.context = context_of(std::move(env_id));
  predict.episode_info.push_back({std::move(episode), std::nullopt});
  std::vector<ValueTree> values{ValueTree::box(f32_tensor({0.0f, 0.0f, 0.0f}))};
  predict.observation = *wire::encode_space_value(std::span<const ValueTree>(values), box({3}, -8, 8));
  return join_request(std::move(id), std::move(predict));
}

class ModelServerTest : public ::testing::Test {
 protected:
  async::EventLoop pool{{"model-pool", 2}};
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
  grpc_layer::ShutdownSignal signal;

  std::shared_ptr<ModelServer> make_server(ModelServeOptions options = {}) {
    auto engine = std::make_shared<ModelEngine>(worker, nullptr, pool.executor());
    return std::make_shared<ModelServer>(
        std::move(options),
        ModelRequestContext{std::make_shared<ServedModelSlot>(engine), std::make_shared<ServedRouteTable>(), nullptr},
        signal, std::nullopt);
  }

  static std::expected<ModelJoinClient, ::grpc::Status> open(ServedRoutes& served, CallMetadata metadata = {}) {
    auto stream = BlockingClientStream::open(served.channel(), "/tovrel.model.v1.ModelService/Join", metadata);
    if (!stream) return std::unexpected(stream.error());
    return ModelJoinClient(std::move(*stream));
  }

  // Predicts of route "a" take 50 ms each, after `before_sleep` (given the episode id) returns;
  // every call is recorded with its episode id.
  void slow_route_a(std::function<void(const std::string&)> before_sleep = {}) {
    worker->on_spec_less = [this, before_sleep](ValidatedPredict request,
                                                std::uint32_t) -> ModelResult<PredictActions> {
      const std::string& episode = request.episode_info.front().episode_id;
      if (request.context.env_id == "a") {
        if (before_sleep) before_sleep(episode);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      worker->record("ran:" + episode);
      return PredictActions{{ValueTree::box(f32_tensor({0.5f}))}, {}};
    };
  }

  std::vector<std::string> runs() {
    std::lock_guard lock(worker->mutex);
    std::vector<std::string> ran;
    for (const auto& call : worker->calls) {
      if (call.starts_with("ran:")) ran.push_back(call.substr(4));
    }
    return ran;
  }
};

TEST_F(ModelServerTest, RequestsOfOneRouteRunInOrderAndTheModelRunsOneAtATime) {
  // The first A holds the model until the test has the answer to a resolve sent after the
  // second A: requests are read in the order sent, so the second A has arrived by then, and it
  // waits through the first A's remaining 50 ms.
  std::promise<void> second_a_arrived;
  std::shared_future<void> gate = second_a_arrived.get_future().share();
  slow_route_a([gate](const std::string& episode) {
    if (episode == "a1" && gate.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the resolve sent after the second A was not answered while the first A ran";
    }
  });
  ServedRoutes served(mounted(make_server()), grpc_layer::ListenAddress::tcp("127.0.0.1", 0), 2);
  auto join = open(served);
  ASSERT_TRUE(join);
  // Sent back to back: each predict waits for its route's resolve; B overtakes the second A.
  for (const auto& request : {resolve_request("ra", "a"), resolve_request("rb", "b"), predict_request("a1", "a", "a1"),
                              predict_request("a2", "a", "a2"), predict_request("b1", "b", "b1"),
                              resolve_request("rc", "c")}) {
    join->send(request);
  }
  std::map<std::string, mpb::JoinResponse> replies;
  for (int i = 0; i < 6; ++i) {
    auto reply = join->read();
    ASSERT_TRUE(reply);
    if (reply->request_id == "rc") second_a_arrived.set_value();
    replies[reply->request_id] = *reply;
  }
  for (const char* id : {"a1", "a2", "b1"}) {
    const auto* predicted = std::get_if<mpb::PredictResponse>(&replies[id].kind);
    ASSERT_NE(predicted, nullptr) << id;
    EXPECT_TRUE(replies[id].queue_ns.has_value());
    EXPECT_GE(replies[id].in_flight.value_or(0), 1u);
  }
  // Route A's requests run in order and B overtakes the second A; whether B's resolve lets it
  // run before or after the first A is up to scheduling.
  const auto ran = runs();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran.back(), "a2");
  EXPECT_TRUE((ran == std::vector<std::string>{"a1", "b1", "a2"}) || (ran == std::vector<std::string>{"b1", "a1", "a2"}));
  // The second A waited for the first A's model call: its queue time covers at least the
  // 50 ms the first A ran after the second had arrived.
  EXPECT_GE(*replies["a2"].queue_ns, 50'000'000u);
}

TEST_F(ModelServerTest, ALimitOfZeroRunsOneRequestAtATime) {
  slow_route_a();
  ModelServeOptions options;
  options.max_in_flight = 0;
  ServedRoutes served(mounted(make_server(std::move(options))), grpc_layer::ListenAddress::tcp("127.0.0.1", 0), 2);
  auto join = open(served);
  ASSERT_TRUE(join);
  join->send(resolve_request("ra", "a"));
  join->send(resolve_request("rb", "b"));
  join->send(predict_request("a1", "a", "a1"));
  join->send(predict_request("b1", "b", "b1"));
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto reply = join->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->in_flight, 1u);
    order.push_back(reply->request_id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ra", "rb", "a1", "b1"}));
}

TEST_F(ModelServerTest, StoppingSessionsAnswersWhatWasAdmittedAndEndsTheCalls) {
  // The stop comes once the model runs a1: only a request the server has read is admitted.
  auto a1_started = std::make_shared<std::promise<void>>();
  auto started = a1_started->get_future();
  slow_route_a([a1_started](const std::string& episode) {
    if (episode == "a1") a1_started->set_value();
  });
  auto server = make_server();
  ServedRoutes served(mounted(server), grpc_layer::ListenAddress::tcp("127.0.0.1", 0), 2);
  auto idle = open(served);
  auto busy = open(served);
  ASSERT_TRUE(idle && busy);
  busy->send(resolve_request("ra", "a"));
  ASSERT_TRUE(busy->read());
  busy->send(predict_request("a1", "a", "a1"));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  server->stop_sessions();
  EXPECT_FALSE(idle->read());  // ended normally, without a reply
  auto reply = busy->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->request_id, "a1");
  EXPECT_FALSE(busy->read());
  // A session opened after the stop ends at once, normally.
  auto late = open(served);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->read());
}

// Clients that go away without a release: once a session has ended, each route that no live
// session resolved or predicted on since leaves both the route table and the engine (here its
// pinned horizon); a route that a live session used stays until that session has ended too.
TEST_F(ModelServerTest, AnEndedSessionReleasesTheRoutesNoLiveSessionUses) {
  slow_route_a();
  auto engine = std::make_shared<ModelEngine>(worker, nullptr, pool.executor());
  auto table = std::make_shared<ServedRouteTable>();
  auto server = std::make_shared<ModelServer>(
      ModelServeOptions{},
      ModelRequestContext{std::make_shared<ServedModelSlot>(engine), table, engine->adapter_resolver()}, signal,
      std::nullopt);
  ServedRoutes served(mounted(server), grpc_layer::ListenAddress::tcp("127.0.0.1", 0), 2);
  auto in_table = [&](const char* env_id) {
    std::lock_guard lock(table->mutex);
    return table->routes.contains(env_id);
  };
  auto expect_released = [&](const char* env_id) {
    for (int wait = 0; wait < 3000 && (in_table(env_id) || engine->spec_less_horizon(env_id) != 1); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(in_table(env_id)) << env_id;
    EXPECT_EQ(engine->spec_less_horizon(env_id), 1u) << env_id;
  };
  auto gone = open(served);
  auto live = open(served);
  ASSERT_TRUE(gone && live);
  gone->send(resolve_request("r1", "own", 4));
  gone->send(resolve_request("r2", "shared", 4));
  ASSERT_TRUE(gone->read());
  ASSERT_TRUE(gone->read());
  live->send(predict_request("p", "shared", "e"));
  auto used = live->read();
  ASSERT_TRUE(used);
  ASSERT_TRUE(std::holds_alternative<mpb::PredictResponse>(used->kind));

  gone->cancel();
  expect_released("own");
  EXPECT_TRUE(in_table("shared"));
  EXPECT_EQ(engine->spec_less_horizon("shared"), 4u);
  live->writes_done();
  EXPECT_FALSE(live->read());
  expect_released("shared");
}

TEST_F(ModelServerTest, TokenHandshakeAndShutdown) {
  ModelServeOptions options;
  options.token = grpc_layer::AccessToken("secret");
  options.allow_remote_shutdown = true;
  ServedRoutes served(mounted(make_server(std::move(options))));
  LoopThread client;
  auto channel = served.channel();
  auto call = [&](std::string method, auto message, std::optional<std::string> token) {
    CallMetadata metadata;
    if (token) metadata.add(std::string(grpc_layer::authorization_key), *token);
    return client.run(grpc_layer::unary_call(channel, "/tovrel.model.v1.ModelService/" + method, std::move(metadata),
                                             grpc_layer::encode_to_byte_buffer(message)));
  };
  mpb::HandshakeRequest hello;
  hello.base.emplace().protocol_generation = "tovrel-wire-v1";
  for (std::optional<std::string> wrong : {std::optional<std::string>(), std::optional<std::string>("secret "),
                                           std::optional<std::string>("Bearer secret"),
                                           std::optional<std::string>("secre")}) {
    auto refused = call("Handshake", hello, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.error().error_message(), "invalid route token");
  }
  auto answered = call("Handshake", hello, "secret");
  ASSERT_TRUE(answered);
  auto handshake = grpc_layer::decode_message<mpb::HandshakeResponse>(answered->message);
  ASSERT_TRUE(handshake && handshake->base);
  EXPECT_TRUE(handshake->base->compatible);
  EXPECT_EQ(handshake->base->capabilities.size(), 2u);

  auto tokenless = open(served);  // Join without the token
  ASSERT_TRUE(tokenless);
  const auto refused_join = tokenless->refusal();
  EXPECT_EQ(refused_join.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(refused_join.error_message(), "invalid route token");
  EXPECT_FALSE(signal.is_fired());
  auto refused = call("Shutdown", mpb::ShutdownRequest{pb::core_v1::ShutdownRequest{}}, "wrong");
  EXPECT_FALSE(refused);
  EXPECT_FALSE(signal.is_fired());
  auto accepted = call("Shutdown", mpb::ShutdownRequest{pb::core_v1::ShutdownRequest{}}, "secret");
  ASSERT_TRUE(accepted);
  auto shutdown = grpc_layer::decode_message<mpb::ShutdownResponse>(accepted->message);
  ASSERT_TRUE(shutdown && shutdown->base);
  EXPECT_TRUE(shutdown->base->accepted);
  EXPECT_EQ(shutdown->base->message, "shutdown accepted");
  EXPECT_EQ(signal.reason(), "remote shutdown");
}

// A served model whose operations fail the way the test asks.
class FailingModel final : public ServedModel {
 public:
  std::atomic<int> closes{0};
  std::optional<CoreError> close_error;
  std::chrono::milliseconds close_delay{0};

  asio::awaitable<ModelResult<PredictActions>> predict(ValidatedPredict) override {
    throw std::runtime_error("boom");
    co_return PredictActions{};
  }
  asio::awaitable<std::vector<ModelResult<PredictActions>>> grouped_predict(std::vector<ValidatedPredict>) override {
    co_return std::vector<ModelResult<PredictActions>>{};
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_totals() const override {
    return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t{1} << 40, 7};
  }
  std::uint64_t take_adapter_ns() override { return 0; }
  std::shared_ptr<AdapterResolver> adapter_resolver() const override { return nullptr; }
  asio::awaitable<ModelResult<void>> on_episode_end(std::string, std::vector<std::string>) override {
    co_return ModelResult<void>{};
  }
  asio::awaitable<ModelResult<void>> on_close() override {
    ++closes;
    if (close_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, close_delay);
      auto waiting = timer.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
    if (close_error) co_return std::unexpected(*close_error);
    co_return ModelResult<void>{};
  }
};

TEST(ModelRequestHandling, AFailingRequestStillRepliesWithAnInternalError) {
  auto model = std::make_shared<FailingModel>();
  ModelRequestContext context{std::make_shared<ServedModelSlot>(model), std::make_shared<ServedRouteTable>(), nullptr};
  LoopThread loop;
  auto resolved = loop.run(handle_model_request(resolve_request("r", "a"), Clock::now(), 1, context));
  ASSERT_TRUE(std::holds_alternative<mpb::ResolveAdapterResponse>(resolved.kind));
  auto reply = loop.run(handle_model_request(predict_request("p", "a", "e"), Clock::now(), 3, context));
  const auto* error = std::get_if<mpb::ModelError>(&reply.kind);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, mpb::ModelErrorCode::Internal);
  EXPECT_EQ(error->message, "internal error: boom");
  EXPECT_EQ(reply.in_flight, 3u);
  EXPECT_EQ(reply.request_id, "p");

  auto empty = loop.run(handle_model_request(join_request("e", {}), Clock::now(), 1, context));
  const auto* unsupported = std::get_if<mpb::ModelError>(&empty.kind);
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->code, mpb::ModelErrorCode::Unsupported);
  EXPECT_TRUE(unsupported->is_recoverable);
  EXPECT_TRUE(empty.endpoint_total_ns && !empty.queue_ns && !empty.decode_ns);

  mpb::GroupedPredictRequest grouped;
  grouped.groups.push_back(std::get<mpb::PredictRequest>(predict_request("g", "a", "e").kind));
  auto held = loop.run(handle_model_request(join_request("g", std::move(grouped)), Clock::now(), 1, context));
  EXPECT_EQ(held.held_episodes, 4294967295u);  // capped
  EXPECT_EQ(held.held_state_bytes, 7u);
}

TEST(ModelServeLifecycle, CloseOutcomesAndBindFailures) {
  LoopThread loop(2);
  auto temp = std::filesystem::temp_directory_path() / ("tovrel-model-serve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp);

  // A path taken by a regular file: the bind fails, the file stays, no close hook runs.
  auto taken = temp / "taken";
  std::ofstream(taken) << "keep";
  auto model = std::make_shared<FailingModel>();
  auto failed = loop.run(serve_model(model, grpc_layer::ListenAddress::unix_path(taken.string()), {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Server);
  EXPECT_TRUE(std::filesystem::is_regular_file(taken));
  EXPECT_EQ(model->closes, 0);

  // Serving ends well, the close hook fails: its error alone.
  model->close_error = CoreError::internal("close broke");
  grpc_layer::ShutdownSignal stop;
  stop.trigger("test");
  auto socket = temp / "model.sock";
  auto closed = loop.run(serve_model(model, grpc_layer::ListenAddress::unix_path(socket.string()), {}, stop));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "internal error: close broke");
  EXPECT_EQ(model->closes, 1);
  EXPECT_FALSE(std::filesystem::exists(socket));

  // A close past the close time-out: a time-out error carrying it.
  model->close_error.reset();
  model->close_delay = std::chrono::milliseconds(300);
  ModelServeOptions options;
  options.close_timeout = std::chrono::milliseconds(50);
  auto slow = loop.run(
      serve_model(model, grpc_layer::ListenAddress::unix_path(socket.string()), std::move(options), stop));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), CoreError::Kind::Timeout);
  EXPECT_EQ(slow.error().message(), "model close timed out after 50ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the abandoned close ends
  std::filesystem::remove_all(temp);
}

// The drain runs out while predicts are still queued on a session: serve_model returns and
// drops its server record, and the session's tasks finish later (under ASan, a session that
// reached a freed server record fails here). The close time-out passes while a predict holds
// the model: the close is abandoned and the model's close hook never runs, not even later.
TEST_F(ModelServerTest, ADrainAndCloseThatRunOutStartNoQueuedPredictAndNeverCloseTheModel) {
  // The first predict holds the model until serve_model has returned: past the drain and the
  // close time-out however late the trigger comes.
  std::promise<void> serve_returned;
  std::shared_future<void> gate = serve_returned.get_future().share();
  worker->on_spec_less = [this, gate](ValidatedPredict, std::uint32_t) -> ModelResult<PredictActions> {
    worker->record("ran");
    if (gate.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "serve_model did not return while a predict held the model";
    }
    return PredictActions{{ValueTree::box(f32_tensor({0.5f}))}, {}};
  };
  auto temp = std::filesystem::temp_directory_path() / ("tovrel-model-drain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp);
  const auto socket = temp / "model.sock";
  LoopThread loop(2);
  ModelServeOptions options;
  options.drain_timeout = std::chrono::milliseconds(50);
  options.close_timeout = std::chrono::milliseconds(50);
  auto engine = std::make_shared<ModelEngine>(worker, nullptr, pool.executor());
  auto serving = asio::co_spawn(loop.loop(),
                                serve_model(engine, grpc_layer::ListenAddress::unix_path(socket.string()),
                                            std::move(options), signal),
                                asio::use_future);
  auto channel = grpc_layer::make_channel(grpc_layer::unix_channel_target(socket.string()));
  // The socket file appears at the bind, a moment before the listen: a call started in
  // between is refused, so the server counts as up once a plain connect is taken.
  const auto listening = [&socket] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return taken;
  };
  ASSERT_TRUE(tovrel::testing::eventually(listening)) << "the model server did not listen";
  auto opened = BlockingClientStream::open(channel, "/tovrel.model.v1.ModelService/Join", {});
  ASSERT_TRUE(opened) << opened.error().error_message();
  std::optional<ModelJoinClient> join(std::in_place, std::move(*opened));
  // One route per predict: each waits for the model's lock itself, queued before the close.
  constexpr int queued = 6;
  for (int i = 0; i < queued; ++i) {
    join->send(resolve_request("r" + std::to_string(i), "route" + std::to_string(i)));
    ASSERT_TRUE(join->read());
  }
  for (int i = 0; i < queued; ++i) join->send(predict_request("p" + std::to_string(i), "route" + std::to_string(i), "e"));
  for (int wait = 0; wait < 3000; ++wait) {  // until the first predict runs
    {
      std::lock_guard lock(worker->mutex);
      if (std::count(worker->calls.begin(), worker->calls.end(), "ran") > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  signal.trigger("test");
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  serve_returned.set_value();
  auto served = serving.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), CoreError::Kind::Timeout);
  // The running predict ends; the five queued behind it get the lock after serving ended and
  // give it back without starting, and the abandoned close never runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  {
    std::lock_guard lock(worker->mutex);
    EXPECT_EQ(std::count(worker->calls.begin(), worker->calls.end(), "ran"), 1);
    EXPECT_EQ(std::count(worker->calls.begin(), worker->calls.end(), "close"), 0);
  }
  join.reset();
  std::filesystem::remove_all(temp);
}

TEST(ModelServeLifecycle, JoinCloseResultTexts) {
  const std::expected<void, CoreError> ok;
  const std::expected<void, CoreError> serving = std::unexpected(CoreError::server("listener broke"));
  const std::expected<void, CoreError> closing = std::unexpected(CoreError::internal("close broke"));
  EXPECT_TRUE(join_close_result(ok, ok, "model server failed"));
  EXPECT_EQ(join_close_result(serving, ok, "model server failed").error().message(), serving.error().message());
  EXPECT_EQ(join_close_result(ok, closing, "model server failed").error().message(), closing.error().message());
  auto both = join_close_result(serving, closing, "model server failed");
  EXPECT_EQ(both.error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(both.error().message(), "internal error: model server failed: " + serving.error().message() +
                                        "; close hook failed: " + closing.error().message());
}

}  // namespace
}  // namespace tovrel::model::testing
