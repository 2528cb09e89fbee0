// Step, reset, render and close against our real EnvServer: lane-addressed steps in flight
// together, deadlines, a server that cuts the session off, a second session refused, and
// close returning the open episodes.
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "env_client/env_client_fixture.hpp"

namespace tovrel::grpc_layer::testing {
namespace {

using namespace std::chrono_literals;

float observed_lane(const env::StepResponse& reply) {
  float lane = -1;
  if (reply.observation && !reply.observation->leaves.empty() && reply.observation->leaves[0].size() >= 4) {
    std::memcpy(&lane, reply.observation->leaves[0].data(), sizeof(float));
  }
  return lane;
}

asio::awaitable<std::expected<TimedReply<env::StepResponse>, GrpcError>> step_and_rank(EnvClient client,
                                                                                     std::uint32_t lane,
                                                                                     std::atomic<int>& finished,
                                                                                     int& rank) {
  // Built outside the co_await: g++ 12 mishandles an initializer list inside one.
  std::vector<std::uint32_t> lanes{lane};
  auto reply = co_await client.step(step_on(std::move(lanes)));
  rank = finished++;
  co_return reply;
}

class OperationsOverTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(OperationsOverTransport, LaneStepsInFlightTogetherComeBackOutOfOrder) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 4, .supports_subset = true}, GetParam());
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    served.endpoint->set_lane_delay(lane, std::chrono::milliseconds(60 * (3 - lane)));
  }
  EnvClient client = driver.connect_handshaken(served.text());
  ASSERT_TRUE(driver.run(client.reset(reset_on())));

  std::atomic<int> finished{0};
  std::vector<int> finish_rank(4, -1);
  std::vector<std::future<std::expected<TimedReply<env::StepResponse>, GrpcError>>> steps;
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    steps.push_back(driver.start(step_and_rank(client, lane, finished, finish_rank[lane])));
  }
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    auto reply = steps[lane].get();
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->reply.env_indices, std::vector<std::uint32_t>{lane});
    EXPECT_EQ(observed_lane(reply->reply), static_cast<float>(lane));
    EXPECT_EQ(reply->reply.rewards.size(), 1u);
    EXPECT_TRUE(reply->timings.endpoint_total_ns.has_value());
  }
  EXPECT_EQ(finish_rank[3], 0);  // the quickest lane answered first, the slowest last
  EXPECT_EQ(finish_rank[0], 3);
  EXPECT_EQ(served.endpoint->most_in_flight(), 4);
  EXPECT_EQ(client.next_request_id(), "grpc-req-6");  // one reset, four steps
  EXPECT_TRUE(driver.run(client.close_envs()));
}

TEST_P(OperationsOverTransport, DeadlineExpiresAsAnEnvironmentTimeout) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 2, .supports_subset = true}, GetParam());
  served.endpoint->set_lane_delay(1, 300ms);
  EnvClient client = driver.connect_handshaken(served.text());
  ASSERT_TRUE(driver.run(client.reset(reset_on())));

  auto late = driver.run(client.step(step_on({1}, 30)));
  ASSERT_FALSE(late);
  ASSERT_NE(late.error().environment(), nullptr) << late.error().to_string();
  EXPECT_EQ(late.error().environment()->code, EnvErrorCode::Timeout);
  // The timings of that error reply were kept, and the session goes on.
  EXPECT_TRUE(client.take_last_timings().endpoint_total_ns.has_value());
  EXPECT_EQ(client.take_last_timings(), RequestTimings{});
  auto next = driver.run(client.step(step_on({0}, 1000)));
  EXPECT_TRUE(next) << next.error().to_string();
  EXPECT_TRUE(driver.run(client.close_envs()));
}

TEST_P(OperationsOverTransport, CloseReturnsTheOpenEpisodesTruncated) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 3, .supports_subset = true}, GetParam());
  EnvClient client = driver.connect_handshaken(served.text());
  ASSERT_TRUE(driver.run(client.reset(reset_on())));
  ASSERT_TRUE(driver.run(client.step(step_on({}))));
  ASSERT_TRUE(driver.run(client.step(step_on({1}))));
  auto render = driver.run(client.render(env::RenderRequest{{2}, 0}));
  ASSERT_TRUE(render) << render.error().to_string();
  EXPECT_EQ(render->reply.format, env::RenderFormat::RENDER_FORMAT_PNG);

  auto closed = driver.run(client.close_envs());
  ASSERT_TRUE(closed) << closed.error().to_string();
  ASSERT_EQ(closed->reply.size(), 3u);
  for (const auto& episode : closed->reply) {
    EXPECT_TRUE(episode.truncated);
    EXPECT_FALSE(episode.terminated);
    EXPECT_EQ(episode.step_count, episode.env_index == 1 ? 2 : 1);
  }
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  for (auto error : {driver.run(client.step(step_on({}))).error(), driver.run(client.close_envs()).error()}) {
    EXPECT_EQ(error.to_string(), "client error: not connected");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, OperationsOverTransport, ::testing::Values(Transport::Tcp, Transport::Unix));

TEST(EnvClientOperations, CloseWithoutAStreamSendsNothing) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 1});
  EnvClient client = driver.connect_handshaken(served.text());
  auto closed = driver.run(client.close_envs());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->reply.empty());
  EXPECT_EQ(client.state(), ConnectionState::Closed);
  EXPECT_EQ(client.connection()->issued_request_ids(), 0u);
  EXPECT_EQ(driver.run(client.close_envs()).error().to_string(), "client error: not connected");
}

TEST(EnvClientOperations, SecondSessionIsRefusedAndGetsInOnceTheFirstHasClosed) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 2});
  EnvClient first = driver.connect_handshaken(served.text());
  EnvClient second = driver.connect_handshaken(served.text());
  ASSERT_TRUE(driver.run(first.reset(reset_on())));

  {
    log::CaptureSink logs(log::Level::error);
    auto refused = driver.run(second.reset(reset_on()));
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().transport(), nullptr) << refused.error().to_string();
    EXPECT_EQ(refused.error().transport()->status_code(), StatusCode::FailedPrecondition);
    EXPECT_FALSE(second.connection()->current_stream());
    // A refused open: nothing to log (the caller has the error) and no request id used up,
    // although the request went out with the call's start.
    EXPECT_EQ(second.connection()->issued_request_ids(), 0u);
    EXPECT_TRUE(logs.events().empty()) << logs.events().front().message;
  }

  // The close returns once the server has ended the call, and so let the session go: the
  // stream's end has been read, and the second gets in at once.
  auto first_stream = first.connection()->current_stream();
  ASSERT_TRUE(first_stream);
  ASSERT_TRUE(driver.run(first.close_envs()));
  EXPECT_FALSE(first_stream->pending().is_open());
  first_stream.reset();
  auto admitted = driver.run(second.reset(reset_on()));
  EXPECT_TRUE(admitted) << admitted.error().to_string();
  EXPECT_EQ(second.connection()->issued_request_ids(), 1u);
  EXPECT_TRUE(driver.run(second.close_envs()));
}

// The refusal comes before the round trip of the operation that opened the stream has even
// registered (on a busy machine, about one time in ten thousand): it still is that round trip's
// result, not "handshake not completed" (the stream already left the slot) nor "connection
// closed" (its table already closed).
TEST(EnvClientOperations, RefusalReachesTheOpenersRoundTripHoweverLate) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 1});
  EnvClient first = driver.connect_handshaken(served.text());
  ASSERT_TRUE(driver.run(first.reset(reset_on())));
  EnvClient second = driver.connect_handshaken(served.text());

  auto opened = driver.run(open_env_join_stream(second.connection(), JoinStreamDial{second.channel(), {}}));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (second.connection()->current_stream() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(second.connection()->current_stream()) << "the refusal never came";

  env::JoinRequest request;
  request.request_id = second.next_request_id();
  request.kind = env::ResetRequest{};
  auto refused = driver.run(join_roundtrip(*opened, request, {}));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().transport(), nullptr) << refused.error().to_string();
  EXPECT_EQ(refused.error().transport()->status_code(), StatusCode::FailedPrecondition) << refused.error().to_string();
  ASSERT_TRUE(driver.run(first.close_envs()));
}

TEST(EnvClientOperations, ServerCuttingTheSessionFailsInFlightAndLaterRequests) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 2, .supports_subset = true});
  served.endpoint->set_lane_delay(0, 2000ms);
  EnvClient client = driver.connect_handshaken(served.text());
  ASSERT_TRUE(driver.run(client.reset(reset_on({1}))));

  log::CaptureSink logs(log::Level::debug);
  auto in_flight = driver.start(client.step(step_on({0})));
  std::this_thread::sleep_for(100ms);
  served.served.server().cancel_all_calls();
  auto failed = in_flight.get();
  ASSERT_FALSE(failed);
  // The server's cancellation reaches the client as CANCELLED or UNAVAILABLE, by transport timing.
  EXPECT_TRUE(failed.error().kind() == GrpcError::Kind::Cancelled ||
              failed.error().kind() == GrpcError::Kind::Transport)
      << failed.error().to_string();
  EXPECT_TRUE(logs.contains("join stream error from env server"));
  EXPECT_TRUE(logs.contains("env join stream returned an error status"));

  const auto started = std::chrono::steady_clock::now();
  auto later = driver.run(client.step(step_on({1})));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a hang, not a speed check
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "transport error: connection closed");
  EXPECT_TRUE(logs.contains("env join stream already ended; cannot send request"));

  auto close = driver.run(client.close_envs());
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().to_string(), "transport error: connection closed");
  EXPECT_EQ(client.state(), ConnectionState::Handshaken);
}

}  // namespace
}  // namespace tovrel::grpc_layer::testing
