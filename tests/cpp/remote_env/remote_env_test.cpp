// End to end: RemoteEnv over the real EnvService serving walkers through the lane endpoint
// and the vector endpoint, on Unix sockets and loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "remote_env/remote_env_fixture.hpp"
#include "support/loop_hold.hpp"

namespace tovrel::core::testing {
namespace {

using grpc_layer::EnvironmentErrorCode;
using tovrel::testing::position_of;
using tovrel::testing::steps_of;

// Drives RemoteEnv end to end against walkers served by ServedWalkers, through the lane or the
// vector endpoint, on Unix sockets or loopback TCP. Each test connects on the retained client loop
// and runs reset, step, render, close or shutdown through loop.run. It then checks the outcome
// against the client's own state (episode ids, connection state, requests sent) and against what
// each lane's CountingControl recorded. expect_environment_error bundles the checks on an
// environment error: it asserts the kind first, so the code and message are only read from an
// error of that kind, then checks code, message and recoverability. A failed kind check returns
// from that helper only, so the calling test goes on.
void expect_environment_error(const CoreError& error, EnvironmentErrorCode code, const std::string& message,
                              bool recoverable) {
  ASSERT_EQ(error.kind(), CoreError::Kind::Environment) << error.to_string();
  EXPECT_EQ(error.environment_error().code, code) << error.to_string();
  EXPECT_EQ(error.environment_error().message, message);
  EXPECT_EQ(error.is_recoverable(), recoverable);
}

TEST_F(RemoteEnvTest, ConnectKeepsContractSpacesAndEmptyIds) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::NextStep, Transport::Unix);
  RemoteEnv remote = connect(served.where());
  EXPECT_EQ(remote.num_envs(), 4U);
  // No reset has run yet, so each of the four lanes holds an empty episode id.
  EXPECT_EQ(remote.episode_ids(), std::vector<std::string>(4));
  EXPECT_EQ(remote.contract().id, "Walker-v0");
  EXPECT_EQ(remote.contract().autoreset_mode, AutoresetMode::NextStep);
  EXPECT_EQ(*remote.observation_space(), tovrel::testing::walker_observation_space());
  EXPECT_EQ(*remote.action_space(), tovrel::testing::walker_action_space());
  EXPECT_FALSE(remote.offered_workflow_editions().empty());
  // The env id must have the shape of a version-7 UUID: the third group starts with 7 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(remote.env_id(), std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                           "[0-9a-f]{12}$")));
  EXPECT_EQ(remote.client().state(), grpc_layer::ConnectionState::Handshaken);
  // The handshake is complete, but no stream is open on the connection yet.
  EXPECT_FALSE(remote.client().connection()->current_stream().has_value());
  // A second connection to the same server gets a different env id.
  EXPECT_NE(connect(served.where()).env_id(), remote.env_id());
}

TEST_F(RemoteEnvTest, NextStepRefreshesFinishedLanesAndTheServerNamesEpisodesWithThem) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::NextStep, Transport::Unix);
  RemoteEnv remote = connect(served.where());

  // Seeds 0 to 3 go to lanes 0 to 3, and each walker is expected to start at its seed modulo 3, so
  // the positions are 0, 1, 2, 0.
  auto reset = loop.run(remote.reset({0, 1, 2, 3}, std::nullopt, {}, 0));
  ASSERT_TRUE(reset) << reset.error().to_string();
  ASSERT_EQ(reset->observations.size(), 4U);
  for (std::size_t lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(position_of(reset->observations[lane]), static_cast<float>(lane % 3));
  }
  const std::vector<std::string> first_ids = reset->episode_ids;
  // The reset gives every lane a distinct id, and the client's copy matches the reply's.
  EXPECT_EQ(std::set<std::string>(first_ids.begin(), first_ids.end()).size(), 4U);
  EXPECT_EQ(remote.episode_ids(), first_ids);
  EXPECT_TRUE(reset->timings.endpoint_total_ns.has_value());
  // Lane 3's environment saw exactly one reset, with seed 3.
  EXPECT_EQ(served.controls[3]->seeds, (std::vector<std::optional<std::int64_t>>{3}));

  // With action 0.5 the reward equals the step number, 1 then 2, and nothing terminates in the
  // first two steps; the second argument of step is its time-out, and 1500 changes nothing here.
  for (int step = 1; step <= 2; ++step) {
    auto outcome = loop.run(remote.step(walker_actions(4, 0.5F), 1500));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->terminated, std::vector<bool>(4, false));
    EXPECT_EQ(outcome->rewards, std::vector<double>(4, step));
    EXPECT_TRUE(outcome->completed_episodes.empty());
  }
  // The third step terminates all four episodes, and each is reported with three steps under the
  // id it started with.
  auto last = loop.run(remote.step(walker_actions(4, 0.5F), 0));
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->terminated, std::vector<bool>(4, true));
  EXPECT_EQ(last->episode_ids, first_ids);  // the ids this step was sent with
  ASSERT_EQ(last->completed_episodes.size(), 4U);
  for (const EpisodeRecord& episode : last->completed_episodes) {
    EXPECT_EQ(episode.episode_id, first_ids[static_cast<std::size_t>(episode.env_index)]);
    EXPECT_EQ(episode.step_count, 3);
    EXPECT_TRUE(episode.terminated);
  }
  // Under NextStep, by the time the terminating step returns, the client has already given every
  // finished lane a fresh id.
  const std::vector<std::string> second_ids = remote.episode_ids();
  for (std::size_t lane = 0; lane < 4; ++lane) EXPECT_NE(second_ids[lane], first_ids[lane]);

  // The autoreset step starts the next episodes under the refreshed ids, which the server's
  // records carry when those episodes end.
  auto autoreset = loop.run(remote.step(walker_actions(4, 0.0F), 0));
  ASSERT_TRUE(autoreset) << autoreset.error().to_string();
  // The step that does the autoreset is sent with the refreshed ids, and lane 0's walker starts
  // over at zero steps.
  EXPECT_EQ(autoreset->episode_ids, second_ids);
  EXPECT_EQ(steps_of(autoreset->observations[0]), 0);
  std::vector<EpisodeRecord> ended;
  // Three more steps end the second episodes; each pass overwrites ended, so only the last step's
  // completions are checked.
  for (int step = 0; step < 3; ++step) {
    auto outcome = loop.run(remote.step(walker_actions(4, 0.0F), 0));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ended = outcome->completed_episodes;
  }
  ASSERT_EQ(ended.size(), 4U);
  for (const EpisodeRecord& episode : ended) {
    EXPECT_EQ(episode.episode_id, second_ids[static_cast<std::size_t>(episode.env_index)]);
  }
}

TEST_F(RemoteEnvTest, EpisodesInterruptedByAResetKeepTheCurrentIds) {
  // The same sequence runs against both endpoints, each with its own server.
  for (const Endpoint endpoint : {Endpoint::Vector, Endpoint::Lanes}) {
    SCOPED_TRACE(endpoint == Endpoint::Vector ? "vector" : "lanes");
    ServedWalkers served(endpoint, 4, AutoresetMode::NextStep, Transport::Unix);
    RemoteEnv remote = connect(served.where());
    ASSERT_TRUE(loop.run(remote.reset({}, std::nullopt, {}, 0)));
    // These are the ids of the episodes that the second reset cuts short after one step.
    const std::vector<std::string> interrupted = remote.episode_ids();
    ASSERT_TRUE(loop.run(remote.step(walker_actions(4, 0.5F), 0)));
    // The second reset names no lanes, so it starts new episodes on all of them, and their ids are
    // what the following steps are sent with.
    auto again = loop.run(remote.reset({}, std::nullopt, {}, 0));
    ASSERT_TRUE(again) << again.error().to_string();
    const std::vector<std::string> current = again->episode_ids;
    std::vector<EpisodeRecord> reported;
    // The reset restarted each walker's step count, so two steps leave every lane running; any
    // completions the server reports in them are collected.
    for (int step = 0; step < 2; ++step) {
      auto outcome = loop.run(remote.step(walker_actions(4, 0.5F), 0));
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      EXPECT_EQ(outcome->episode_ids, current);
      EXPECT_EQ(outcome->terminated, std::vector<bool>(4, false));
      reported.insert(reported.end(), outcome->completed_episodes.begin(), outcome->completed_episodes.end());
    }
    // Whatever the server reports about the interrupted episodes names their old ids; the
    // episodes running now keep theirs.
    for (const EpisodeRecord& episode : reported) {
      EXPECT_EQ(episode.episode_id, interrupted[static_cast<std::size_t>(episode.env_index)]);
    }
    EXPECT_EQ(remote.episode_ids(), current);
    // The third step after the reset ends all four current episodes, and NextStep then refreshes
    // every id.
    auto ended = loop.run(remote.step(walker_actions(4, 0.5F), 0));
    ASSERT_TRUE(ended) << ended.error().to_string();
    ASSERT_EQ(ended->completed_episodes.size(), 4U);
    for (const EpisodeRecord& episode : ended->completed_episodes) {
      EXPECT_EQ(episode.episode_id, current[static_cast<std::size_t>(episode.env_index)]);
    }
    for (std::size_t lane = 0; lane < 4; ++lane) EXPECT_NE(remote.episode_ids()[lane], current[lane]);
  }
}

TEST_F(RemoteEnvTest, SameStepAndDisabledKeepIdsAcrossEpisodeEnds) {
  struct Case {
    Endpoint endpoint;
    AutoresetMode mode;
    Transport transport;
  };
  // Three combinations of endpoint, autoreset mode and transport, each on its own three-lane
  // server.
  for (const Case& mode_case : {Case{Endpoint::Lanes, AutoresetMode::SameStep, Transport::Tcp},
                                Case{Endpoint::Vector, AutoresetMode::Disabled, Transport::Tcp},
                                Case{Endpoint::Vector, AutoresetMode::SameStep, Transport::Unix}}) {
    SCOPED_TRACE(std::string(autoreset_mode_name(mode_case.mode)));
    ServedWalkers served(mode_case.endpoint, 3, mode_case.mode, mode_case.transport);
    RemoteEnv remote = connect(served.where());
    auto reset = loop.run(remote.reset({}, std::nullopt, {}, 0));
    ASSERT_TRUE(reset) << reset.error().to_string();
    const std::vector<std::string> ids = reset->episode_ids;
    std::optional<RemoteStepOutcome> last;
    // As with 0.5 earlier, three steps end every episode.
    for (int step = 0; step < 3; ++step) {
      auto outcome = loop.run(remote.step(walker_actions(3, 1.0F), 0));
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      last = std::move(*outcome);
    }
    EXPECT_EQ(last->terminated, std::vector<bool>(3, true));
    ASSERT_EQ(last->completed_episodes.size(), 3U);
    // Only the first completion is matched against its lane's id.
    EXPECT_EQ(last->completed_episodes[0].episode_id, ids[last->completed_episodes[0].env_index]);
    // Neither mode refreshes ids when an episode ends: SameStep resets inside the step and
    // Disabled not at all, so the client keeps the reset's ids.
    EXPECT_EQ(remote.episode_ids(), ids);
    if (mode_case.mode == AutoresetMode::SameStep) {
      EXPECT_EQ(steps_of(last->observations[1]), 0);  // already reset within the step
    } else {
      // Without autoreset, stepping a finished episode is the environment's failure.
      auto after_end = loop.run(remote.step(walker_actions(3, 1.0F), 0));
      // Without autoreset, stepping again fails with a non-recoverable Internal environment error
      // and leaves the ids as they were.
      ASSERT_FALSE(after_end);
      expect_environment_error(after_end.error(), EnvironmentErrorCode::Internal,
                               "step after the episode ended; reset first", false);
      EXPECT_EQ(remote.episode_ids(), ids);
    }
  }
}

TEST_F(RemoteEnvTest, PartialResetDecodesAndCountsOnlyTheNamedLanesInTheirOrder) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::NextStep, Transport::Tcp);
  RemoteEnv remote = connect(served.where());
  // A full reset first, so there are ids for every lane to compare against.
  auto full = loop.run(remote.reset({}, std::nullopt, {}, 0));
  ASSERT_TRUE(full) << full.error().to_string();
  const std::vector<std::string> ids = full->episode_ids;

  Metadata options;
  options.emplace("level", MetadataValue::integer(2));
  // Seeds 5 and 7 go to lanes 2 and 0, in that order, with the option level=2; with the
  // seed-modulo-3 start, lane 2 sits at 2 and lane 0 at 1.
  auto partial = loop.run(remote.reset({5, 7}, options, {2, 0}, 0));
  ASSERT_TRUE(partial) << partial.error().to_string();
  // Only the two named lanes are decoded, in the order they were named, not in lane order.
  ASSERT_EQ(partial->observations.size(), 2U);
  EXPECT_EQ(position_of(partial->observations[0]), 2.0F);  // lane 2, seed 5
  EXPECT_EQ(position_of(partial->observations[1]), 1.0F);  // lane 0, seed 7
  // The options reach lane 2's environment as they were sent.
  EXPECT_EQ(served.controls[2]->options.back(), options);
  // The reply still carries the ids of all four lanes: the reset lanes 0 and 2 get new ones, and
  // lanes 1 and 3 keep theirs.
  EXPECT_NE(partial->episode_ids[0], ids[0]);
  EXPECT_EQ(partial->episode_ids[1], ids[1]);
  EXPECT_NE(partial->episode_ids[2], ids[2]);
  EXPECT_EQ(partial->episode_ids[3], ids[3]);

  // A negative index fails before anything is sent or changed.
  const std::uint64_t sent = requests_sent(remote);
  // The client itself catches the -1 and returns a non-recoverable InvalidAction; the unchanged
  // request counter and ids show that nothing went out.
  auto negative = loop.run(remote.reset({}, std::nullopt, {0, -1}, 0));
  ASSERT_FALSE(negative);
  expect_environment_error(negative.error(), EnvironmentErrorCode::InvalidAction,
                           "partial reset: env_index -1 must be a non-negative lane offset", false);
  EXPECT_EQ(requests_sent(remote), sent);
  EXPECT_EQ(remote.episode_ids(), partial->episode_ids);

  // An index past the end is the server's to refuse; no lane's id changes.
  auto beyond = loop.run(remote.reset({}, std::nullopt, {7}, 0));
  // Index 7 on four lanes passes the client's check, the server answers with an Environment error,
  // and the client leaves every id as it was.
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), CoreError::Kind::Environment) << beyond.error().to_string();
  EXPECT_EQ(remote.episode_ids(), partial->episode_ids);
}

TEST_F(RemoteEnvTest, LocalChecksLaneFailuresAndRender) {
  ServedWalkers served(Endpoint::Lanes, 4, AutoresetMode::NextStep, Transport::Unix);
  RemoteEnv remote = connect(served.where());
  ASSERT_TRUE(loop.run(remote.reset({}, std::nullopt, {}, 0)));

  // The counter is taken before the two malformed steps, and neither of them may reach the server.
  const std::uint64_t sent = requests_sent(remote);
  // Three actions for four lanes fails locally and, unlike the failures from the lanes, is marked
  // recoverable.
  auto short_step = loop.run(remote.step(walker_actions(3, 0.0F), 0));
  ASSERT_FALSE(short_step);
  expect_environment_error(short_step.error(), EnvironmentErrorCode::InvalidAction, "expected 4 actions, got 3",
                           true);
  // Discrete values do not fit the walker's action space, so encoding fails with an Internal error
  // rather than an environment error.
  std::vector<ValueTree> wrong_kind(4, ValueTree::discrete(1));
  auto unencodable = loop.run(remote.step(std::move(wrong_kind), 0));
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().kind(), CoreError::Kind::Internal) << unencodable.error().to_string();
  EXPECT_EQ(requests_sent(remote), sent);
  // No lane's environment was stepped by either malformed step.
  EXPECT_EQ(served.controls[0]->steps, 0);

  // A lane whose environment throws stops, and the failure names it.
  served.controls[2]->throw_next = true;
  // These are the ids before the failing step, which must leave them untouched.
  const std::vector<std::string> ids = remote.episode_ids();
  auto broken = loop.run(remote.step(walker_actions(4, 0.0F), 0));
  ASSERT_FALSE(broken);
  // The lane endpoint turns lane 2's throw into a non-recoverable Internal error that names the
  // lane.
  expect_environment_error(broken.error(), EnvironmentErrorCode::Internal,
                           "lane 2 stopped before answering (its thread panicked?)", false);
  EXPECT_EQ(remote.episode_ids(), ids);

  // A render with no index covers every lane, and a negative second argument still gives a frame.
  auto frame = loop.run(remote.render(std::nullopt, -5));
  ASSERT_TRUE(frame) << frame.error().to_string();
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((**frame)[1], 'P');
  // Rendering lane 1 reaches lane 1's own environment, which records index 0.
  auto lane_one = loop.run(remote.render(1, 0));
  ASSERT_TRUE(lane_one) << lane_one.error().to_string();
  EXPECT_TRUE(lane_one->has_value());
  EXPECT_EQ(served.controls[1]->last_render_index, std::optional<std::uint32_t>(0));
  // A negative lane index is refused as InvalidAction.
  auto negative = loop.run(remote.render(-1, 0));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().environment_error().code, EnvironmentErrorCode::InvalidAction);
}

TEST_F(RemoteEnvTest, CloseReturnsOpenEpisodesAndEndsTheConnection) {
  ServedWalkers served(Endpoint::Vector, 2, AutoresetMode::NextStep, Transport::Tcp);
  RemoteEnv remote = connect(served.where());
  auto reset = loop.run(remote.reset({}, std::nullopt, {}, 0));
  ASSERT_TRUE(reset);
  ASSERT_TRUE(loop.run(remote.step(walker_actions(2, 0.0F), 0)));
  // Close reports the two episodes still open after one step, marked truncated, under the ids the
  // reset gave.
  auto closed = loop.run(remote.close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  ASSERT_EQ(closed->size(), 2U);
  EXPECT_EQ((*closed)[0].episode_id, reset->episode_ids[(*closed)[0].env_index]);
  EXPECT_TRUE((*closed)[0].truncated);
  EXPECT_EQ(remote.client().state(), grpc_layer::ConnectionState::Closed);

  // After close, both step and shutdown fail with not connected.
  auto after = loop.run(remote.step(walker_actions(2, 0.0F), 0));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "connection error: not connected");
  auto shutdown = loop.run(remote.shutdown("done"));
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(shutdown.error().to_string(), "connection error: not connected");

  // Closing before any request only closes the connection locally.
  RemoteEnv fresh = connect(served.where());
  // A connection that never sent a request closes with no episodes, and its request counter is
  // still zero.
  auto nothing = loop.run(fresh.close());
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(requests_sent(fresh), 0U);
}

TEST_F(RemoteEnvTest, ShutdownRefusedKeepsTheConnectionAcceptedClosesIt) {
  {
    // This scope tears the first server down before the second is built; default options refuse a
    // remote shutdown, and the connection stays usable for a reset.
    ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::NextStep, Transport::Unix);
    RemoteEnv remote = connect(served.where());
    auto refused = loop.run(remote.shutdown("please"));
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_FALSE(refused->accepted);
    EXPECT_TRUE(loop.run(remote.reset({}, std::nullopt, {}, 0)));
  }
  // With allow_remote_shutdown the server accepts, which fires its shutdown signal and leaves the
  // client's connection Closed.
  grpc_layer::EnvServerOptions options;
  options.allow_remote_shutdown = true;
  ServedWalkers served(Endpoint::Lanes, 1, AutoresetMode::NextStep, Transport::Tcp, options);
  RemoteEnv remote = connect(served.where());
  auto accepted = loop.run(remote.shutdown("maintenance"));
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  EXPECT_TRUE(accepted->accepted);
  EXPECT_TRUE(served.server->shutdown_signal().is_fired());
  EXPECT_EQ(remote.client().state(), grpc_layer::ConnectionState::Closed);
}

// Operations take turns in the order they were started, and each holds the session, so one
// whose handle is gone still runs to its end.
TEST_F(RemoteEnvTest, OperationsTakeTurnsAndOutliveTheirHandle) {
  // Two lanes, so each step is held on two environments.
  ServedWalkers served(Endpoint::Lanes, 2, AutoresetMode::NextStep, Transport::Unix);
  std::future<std::expected<RemoteStepOutcome, CoreError>> first;
  std::future<std::expected<RemoteStepOutcome, CoreError>> second;
  // The HeldCalls live outside the scope, so the lanes can be released after the RemoteEnv is
  // gone.
  std::vector<std::unique_ptr<tovrel::testing::HeldCalls>> held;
  {
    // The RemoteEnv lives only in this scope; the steps spawned from it must finish after it has
    // been destroyed.
    RemoteEnv remote = connect(served.where());
    ASSERT_TRUE(loop.run(remote.reset({}, std::nullopt, {}, 0)));
    const std::uint64_t sent = requests_sent(remote);
    for (const auto& control : served.controls) held.push_back(std::make_unique<tovrel::testing::HeldCalls>(*control));
    // Both steps are spawned onto the client loop and only their futures are kept, so neither is
    // awaited here.
    first = asio::co_spawn(loop.loop(), remote.step(walker_actions(2, 0.5F), 0), asio::use_future);
    second = asio::co_spawn(loop.loop(), remote.step(walker_actions(2, 0.5F), 0), asio::use_future);
    // The first step has reached both lanes, where it is held; the second has had every turn
    // on the client's loop since it was started.
    for (const auto& lane : held) ASSERT_TRUE(lane->call_waiting());
    ASSERT_TRUE(tovrel::testing::wait_for_queued(loop.executor()));
    // The first step's reply cannot have come: the second waits.
    EXPECT_EQ(requests_sent(remote), sent + 1);
  }
  // Both still have to run once the handle is gone.
  for (const auto& lane : held) lane->release();
  // Releasing the held lanes lets the first step answer and the second go out; get blocks until
  // each one is done.
  auto first_outcome = first.get();
  auto second_outcome = second.get();
  ASSERT_TRUE(first_outcome) << first_outcome.error().to_string();
  ASSERT_TRUE(second_outcome) << second_outcome.error().to_string();
  // No episode ends within two steps of the reset, so both steps carry the same ids, and the
  // second observes one more step than the first.
  EXPECT_EQ(first_outcome->episode_ids, second_outcome->episode_ids);
  EXPECT_EQ(steps_of(first_outcome->observations[0]) + 1, steps_of(second_outcome->observations[0]));

  // A default-constructed RemoteEnv has never connected, so a step on it fails at once.
  RemoteEnv never_connected;
  auto refused = loop.run(never_connected.step(walker_actions(1, 0.0F), 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "connection error: not connected");
}

TEST_F(RemoteEnvTest, ConnectFailuresMapToCoreErrors) {
  grpc_layer::EnvServerOptions options;
  // The server requires a token the client does not present, so the handshake is refused as
  // Unauthenticated.
  options.token = grpc_layer::AccessToken("secret");
  ServedWalkers guarded(Endpoint::Lanes, 1, AutoresetMode::NextStep, Transport::Tcp, options);
  auto refused = loop.run(RemoteEnv::connect(guarded.where()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "connection error: Unauthenticated: invalid env token");

  // An https URI is refused with an error of the Address kind.
  auto bad_address = loop.run(RemoteEnv::connect(SessionEndpoint::uri("https://example.invalid")));
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().kind(), CoreError::Kind::Address) << bad_address.error().to_string();
}

}  // namespace
}  // namespace tovrel::core::testing
