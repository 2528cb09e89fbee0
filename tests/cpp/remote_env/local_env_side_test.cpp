// The local run's environment side over the real EnvService: requests pass unchanged (lane
// subsets included), each reply comes with its own timings, and failures become the
// runtime's environment failure with the right label and recoverable flag.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/model/local/local.hpp"
#include "remote_env/remote_env_fixture.hpp"

namespace tovrel::core::testing {
namespace {

namespace env = pb::env_v1;

// Adds a helper that connects and handshakes a client, throwing on failure so a side can be built
// from it in one expression.
class LocalEnvSideTest : public RemoteEnvTest {
 protected:
  grpc_layer::EnvClient handshaken(const SessionEndpoint& endpoint) {
    auto connected = loop.run(grpc_layer::EnvClient::connect_and_handshake(endpoint.to_text()));
    if (!connected) throw std::runtime_error(connected.error().to_string());
    return std::move(connected->first);
  }
};

TEST_F(LocalEnvSideTest, SubsetStepsPassUnchangedWithTheirOwnTimings) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::NextStep, Transport::Unix);
  const LocalEnvSide side(handshaken(served.where()));
  const LocalEnvSide clone = side;  // a lane group's handle shares the connection

  // Lane ids 1 to 4 are reset; the reply carries its own timings, and the client's last timings
  // are then empty, showing the side took them for this reply.
  auto reset = loop.run(side.env_reset(tovrel::testing::reset_request({1, 2, 3, 4})));
  ASSERT_TRUE(reset) << reset.error().to_string();
  EXPECT_TRUE(reset->timings.endpoint_total_ns.has_value());
  EXPECT_EQ(side.client().take_last_timings(), grpc_layer::RequestTimings{});

  // A step through the copy on lane 2 alone returns one reward for lane 2 and advances only that
  // lane's walker.
  auto subset = loop.run(clone.env_step(tovrel::testing::step_request({0.5F}, {2})));
  ASSERT_TRUE(subset) << subset.error().to_string();
  EXPECT_EQ(subset->reply.rewards, std::vector<double>{1.0});
  EXPECT_EQ(subset->reply.env_indices, std::vector<std::uint32_t>{2});
  EXPECT_EQ(served.controls[2]->steps, 1);
  EXPECT_EQ(served.controls[0]->steps, 0);
  EXPECT_TRUE(subset->timings.endpoint_total_ns.has_value());
  EXPECT_EQ(side.client().take_last_timings(), grpc_layer::RequestTimings{});
}

TEST_F(LocalEnvSideTest, FailuresCarryLabelStepCauseAndRecoverableFlag) {
  ServedWalkers vector(Endpoint::Vector, 2, AutoresetMode::NextStep, Transport::Tcp);
  const LocalEnvSide side(handshaken(vector.where()));
  ASSERT_TRUE(loop.run(side.env_reset(tovrel::testing::reset_request())));
  // A vector endpoint steps its whole vector: the refusal is recoverable.
  auto refused = loop.run(side.env_step(tovrel::testing::step_request({0.5F}, {1})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().label, "env.step");
  // The failure records runtime step 0 alongside its label.
  EXPECT_EQ(refused.error().runtime_step, 0U);
  EXPECT_TRUE(refused.error().is_recoverable);
  ASSERT_NE(refused.error().source.environment(), nullptr);
  // The message is the source error's own text, here an Unsupported environment error.
  EXPECT_EQ(refused.error().message, refused.error().source.to_string());
  EXPECT_TRUE(refused.error().message.starts_with("environment error: [Unsupported] "));
  EXPECT_TRUE(refused.error().to_string().starts_with("environment env.step failed at runtime step 0: environment "
                                                      "error: [Unsupported] "));
  EXPECT_TRUE(refused.error().to_string().ends_with(
      ". If the source is 'transport error: connection closed', the environment server exited, crashed, or "
      "received SIGTERM before replying; inspect the environment container logs immediately before the runtime "
      "error timestamp"));

  // A client that skipped the handshake is refused at reset with a client error that is not
  // recoverable.
  auto connected = loop.run(grpc_layer::EnvClient::connect(vector.where().to_text()));
  ASSERT_TRUE(connected);
  const LocalEnvSide not_ready(*connected);
  auto early = loop.run(not_ready.env_reset(tovrel::testing::reset_request()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().label, "env.reset");
  EXPECT_EQ(early.error().message, "client error: handshake not completed");
  EXPECT_FALSE(early.error().is_recoverable);
}

// Starts a step in the background, then closes the same side with a 20 ms deadline, so the close
// waits behind the step.
asio::awaitable<std::expected<void, std::string>> close_behind_a_step(LocalEnvSide side) {
  auto stepping = side.env_step(tovrel::testing::step_request({0.5F, 0.5F}));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(stepping), asio::detached);
  auto closing = side.env_close(std::chrono::milliseconds(20));
  co_return co_await std::move(closing);
}

TEST_F(LocalEnvSideTest, CloseEndsTheSessionOrGivesUpAtItsDeadline) {
  {
    ServedWalkers served(Endpoint::Lanes, 2, AutoresetMode::Disabled, Transport::Unix);
    const LocalEnvSide side(handshaken(served.where()));
    ASSERT_TRUE(loop.run(side.env_reset(tovrel::testing::reset_request())));
    auto closed = loop.run(side.env_close(std::chrono::seconds(5)));
    EXPECT_TRUE(closed) << closed.error();
    EXPECT_EQ(side.client().state(), grpc_layer::ConnectionState::Closed);
  }
  ServedWalkers slow(Endpoint::Vector, 2, AutoresetMode::Disabled, Transport::Unix);
  const LocalEnvSide side(handshaken(slow.where()));
  ASSERT_TRUE(loop.run(side.env_reset(tovrel::testing::reset_request())));
  // Lane 0's walker now takes 300 ms per step, well past the close's deadline.
  slow.controls[0]->delay = std::chrono::milliseconds(300);
  // The close queues behind a slow step on the same session, past its own deadline.
  auto abandoned = loop.run(close_behind_a_step(side));
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), "deadline has elapsed");
}

TEST(RuntimeEnvFailure, RecoverableFlagFollowsTheKindOfClientError) {
  using grpc_layer::GrpcError;
  using grpc_layer::StatusCode;
  using grpc_layer::TransportError;
  struct Case {
    GrpcError error;
    bool recoverable;
  };
  // Environment failures follow their own recoverable flag; a client timeout, Unavailable and
  // DeadlineExceeded are recoverable, while Internal, a closed connection, a protocol error and
  // cancellation are not.
  const std::vector<Case> cases = {
      {GrpcError(EnvFailure{EnvErrorCode::Crashed, "gone", true, std::nullopt}), true},
      {GrpcError(EnvFailure{EnvErrorCode::Timeout, "slow", false, std::nullopt}), false},
      {GrpcError::timeout(std::chrono::seconds(1)), true},
      {GrpcError::from_status(StatusCode::Unavailable, "connection refused"), true},
      {GrpcError::from_status(StatusCode::DeadlineExceeded, "late"), true},
      {GrpcError::from_status(StatusCode::Internal, "bug"), false},
      {GrpcError(TransportError::connection_closed()), false},
      {GrpcError(grpc_layer::ProtocolError::unexpected_message("StepResponse", "None")), false},
      {GrpcError::cancelled(""), false},
  };
  for (const Case& failure_case : cases) {
    // Each case prints its error text when its flag does not match.
    EXPECT_EQ(is_recoverable_env_failure(failure_case.error), failure_case.recoverable)
        << failure_case.error.to_string();
  }
}

}  // namespace
}  // namespace tovrel::core::testing
