// Replies the real server never sends, from a stand-in EnvService on the same gRPC machinery:
// count mismatches, mask bytes, episodes naming lanes beyond the end, render formats, infos,
// and contracts the remote environment must refuse or read specially.
#include <gtest/gtest.h>

#include "grpc/wire/convert/convert.hpp"
#include "remote_env/remote_env_fixture.hpp"

namespace tovrel::core::testing {
namespace {

namespace env = pb::env_v1;
using grpc_layer::EnvironmentErrorCode;
using grpc_layer::testing::ScriptedService;
using grpc_layer::testing::ServedScript;

// Builds walker contracts with a chosen lane count and a raw autoreset number, and serves them
// from StandIn, a scripted EnvService on the same gRPC machinery over TCP. StandIn's join handler
// answers each step, render or reset with whatever reply is stored in it at that moment, and
// appends the request to a list. Each test therefore sets step_reply, render_reply or reset_reply
// before making the call and reads the recorded requests afterwards. Tests drive RemoteEnv against
// replies with wrong counts, mask bytes, infos, completed episodes, render formats and contracts,
// and check what it refuses or reads specially.
env::HandshakeResponse walker_handshake(std::uint32_t num_envs, std::int32_t autoreset) {
  env::HandshakeResponse reply = grpc_layer::testing::acceptable_handshake_reply();
  reply.env_contract->num_envs = num_envs;
  reply.env_contract->autoreset_mode = static_cast<decltype(reply.env_contract->autoreset_mode)>(autoreset);
  reply.env_contract->spec->observation_space = wire::space_spec_to_proto(tovrel::testing::walker_observation_space());
  reply.env_contract->spec->action_space = wire::space_spec_to_proto(tovrel::testing::walker_action_space());
  return reply;
}

// Encodes one fresh walker observation per lane into a single batched value for the observation
// space.
pb::spaces_v1::SpaceValue observations(std::size_t lanes) {
  std::vector<ValueTree> values;
  tovrel::testing::Walker walker;
  for (std::size_t lane = 0; lane < lanes; ++lane) values.push_back(walker.observation(false));
  return *wire::encode_space_value(values, tovrel::testing::walker_observation_space());
}

// Answers every step with `step_reply` and every render with `render_reply`, and records the
// requests it saw.
struct StandIn {
  // The handler captures this, so a StandIn must stay where it was built; reply fields are read
  // when a request arrives, and a request of any other kind gets a reply carrying only its request
  // id.
  explicit StandIn(env::HandshakeResponse handshake) : service(std::make_shared<ScriptedService>()) {
    service->handshake_reply = std::move(handshake);
    service->join = [this](const env::JoinRequest& request, std::vector<env::JoinResponse>& replies) {
      env::JoinResponse reply;
      reply.request_id = request.request_id;
      if (const auto* step = std::get_if<env::StepRequest>(&request.kind)) {
        steps.push_back(*step);
        reply.kind = step_reply;
      } else if (const auto* render = std::get_if<env::RenderRequest>(&request.kind)) {
        renders.push_back(*render);
        reply.kind = render_reply;
      } else if (const auto* reset = std::get_if<env::ResetRequest>(&request.kind)) {
        resets.push_back(*reset);
        reply.kind = reset_reply;
      }
      replies.push_back(std::move(reply));
      return true;
    };
    // The service is served only after the handler is set, so no request can arrive before it.
    served = std::make_unique<ServedScript>(service, Transport::Tcp);
  }
  SessionEndpoint where() const { return session_endpoint(served->served.address()); }

  std::shared_ptr<ScriptedService> service;
  std::unique_ptr<ServedScript> served;
  env::StepResponse step_reply;
  env::RenderResponse render_reply;
  env::ResetResponse reset_reply;
  std::vector<env::StepRequest> steps;
  std::vector<env::RenderRequest> renders;
  std::vector<env::ResetRequest> resets;
};

// Every count matches lanes: one observation, a reward of 1.0 and zero terminated and truncated
// bytes per lane; each case then breaks this.
env::StepResponse full_step(std::size_t lanes) {
  env::StepResponse reply;
  reply.observation = observations(lanes);
  reply.rewards.assign(lanes, 1.0);
  reply.terminated_mask.assign(lanes, 0);
  reply.truncated_mask.assign(lanes, 0);
  return reply;
}

TEST_F(RemoteEnvTest, ReplyCountsAreCheckedInOrder) {
  StandIn stand_in(walker_handshake(4, 1));
  RemoteEnv remote = connect(stand_in.where());
  struct Case {
    std::function<void(env::StepResponse&)> change;
    std::string message;
  };
  // Each case breaks more than one count, and the message names the first check that fails, which
  // shows the order observations, terminated, truncated, rewards.
  const std::vector<Case> cases = {
      {[](env::StepResponse& reply) { reply.observation.reset(); reply.rewards.resize(3); },
       "env returned 0 observations for 4 envs"},
      {[](env::StepResponse& reply) { reply.terminated_mask.resize(3); reply.rewards.resize(2); },
       "env returned 3 terminated values for 4 envs"},
      {[](env::StepResponse& reply) { reply.truncated_mask.resize(5); }, "env returned 5 truncated values for 4 envs"},
      {[](env::StepResponse& reply) { reply.rewards.resize(3); }, "env returned 3 rewards values for 4 envs"},
  };
  for (const Case& count_case : cases) {
    // A fresh full reply for each case, so earlier changes do not carry over.
    stand_in.step_reply = full_step(4);
    count_case.change(stand_in.step_reply);
    auto outcome = loop.run(remote.step(walker_actions(4, 0.0F), 0));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().environment_error().code, EnvironmentErrorCode::Internal);
    EXPECT_EQ(outcome.error().environment_error().message, count_case.message);
    EXPECT_FALSE(outcome.error().is_recoverable());
  }
}

TEST_F(RemoteEnvTest, MasksInfosEpisodesBeyondTheLanesAndTimeouts) {
  StandIn stand_in(walker_handshake(4, 1));
  RemoteEnv remote = connect(stand_in.where());
  // A reset whose reply fails its count check has still replaced the ids it sent.
  auto reset = loop.run(remote.reset({}, std::nullopt, {}, 0));
  // reset_reply is still the default, so the reply has no observation and fails the count check,
  // yet the ids sent with the request are kept.
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().environment_error().message, "env returned 0 observations for 4 envs");
  const std::vector<std::string> ids = remote.episode_ids();
  EXPECT_EQ(stand_in.resets.back().episode_ids, ids);
  EXPECT_NE(ids[0], "");

  stand_in.step_reply = full_step(4);
  // Any nonzero mask byte counts as true, so 1, 2 and 255 all read as terminated.
  stand_in.step_reply.terminated_mask = {0, 1, 2, 255};
  // An empty infos message is kept as present but empty, not as absent.
  stand_in.step_reply.infos.emplace();
  env::EpisodeMetadata beyond;
  beyond.env_index = 7;
  env::EpisodeMetadata lane_two;
  lane_two.env_index = 2;
  lane_two.episode_id = ids[2];
  env::EpisodeMetadata lane_three_interrupted;  // an episode lane 3 no longer runs
  lane_three_interrupted.env_index = 3;
  lane_three_interrupted.episode_id = "an-interrupted-episode";
  // One completion names lane 7 of four, one names lane 2 under its current id, and one names lane
  // 3 under an id it no longer runs.
  stand_in.step_reply.completed_episodes = {beyond, lane_two, lane_three_interrupted};
  // A negative time-out goes out as 0 ms.
  auto outcome = loop.run(remote.step(walker_actions(4, 0.0F), -5));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->terminated, (std::vector<bool>{false, true, true, true}));
  ASSERT_TRUE(outcome->infos.has_value());
  EXPECT_TRUE(outcome->infos->empty());
  EXPECT_EQ(outcome->episode_ids, ids);
  EXPECT_EQ(stand_in.steps.back().timeout_ms, 0U);
  EXPECT_EQ(outcome->completed_episodes[0].env_index, 7);
  // Only lane 2 gets a fresh id, because its completion names the id it is running; lane 3's
  // completion names another id, so lane 3 keeps its own.
  const std::vector<std::string> after = remote.episode_ids();
  EXPECT_EQ(after[0], ids[0]);
  EXPECT_NE(after[2], ids[2]);
  EXPECT_EQ(after[3], ids[3]);

  // With infos unset and no completions, the next step reports no infos, sends its 1500 ms
  // time-out unchanged and carries the ids as they stood after the previous step.
  stand_in.step_reply.infos.reset();
  stand_in.step_reply.completed_episodes.clear();
  auto plain = loop.run(remote.step(walker_actions(4, 0.0F), 1500));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->infos.has_value());
  EXPECT_EQ(stand_in.steps.back().timeout_ms, 1500U);
  EXPECT_EQ(stand_in.steps.back().episode_ids, after);
}

TEST_F(RemoteEnvTest, RenderKeepsUnspecifiedAndPngFramesOnly) {
  // Two lanes; render_reply is reset for each case, so a frame cannot carry over from the case
  // before.
  StandIn stand_in(walker_handshake(2, 3));
  RemoteEnv remote = connect(stand_in.where());
  const wire::ByteVector frame = {1, 2, 3};
  struct Case {
    std::int32_t format;
    bool has_frame;
    bool expect_frame;
  };
  // Formats 0 and 1 return the frame, format 2 drops it, and format 1 without a frame gives none.
  for (const Case& render_case : {Case{0, true, true}, Case{1, true, true}, Case{2, true, false},
                                  Case{1, false, false}}) {
    stand_in.render_reply = {};
    stand_in.render_reply.format = static_cast<env::RenderFormat>(render_case.format);
    if (render_case.has_frame) stand_in.render_reply.frame = frame;
    auto rendered = loop.run(remote.render(std::nullopt, 0));
    ASSERT_TRUE(rendered) << rendered.error().to_string();
    EXPECT_EQ(rendered->has_value(), render_case.expect_frame) << render_case.format;
    if (rendered->has_value()) {
      EXPECT_EQ(**rendered, frame);
    }
  }
  // A render without an index sends an empty env_indices list, and naming lane 0 sends just that
  // lane.
  EXPECT_TRUE(stand_in.renders.front().env_indices.empty());
  ASSERT_TRUE(loop.run(remote.render(0, 0)));
  EXPECT_EQ(stand_in.renders.back().env_indices, std::vector<std::uint32_t>{0});
}

TEST_F(RemoteEnvTest, ContractsTheRemoteEnvironmentReadsOrRefuses) {
  // A contract with zero lanes is read as one lane: the stored contract keeps 0 and the client
  // holds one empty id.
  StandIn no_lanes(walker_handshake(0, 1));
  RemoteEnv single = connect(no_lanes.where());
  EXPECT_EQ(single.num_envs(), 1U);
  EXPECT_EQ(single.contract().num_envs, 0U);
  EXPECT_EQ(single.episode_ids(), std::vector<std::string>(1));

  // Autoreset number 4 fails to decode, so connect fails with an Internal error.
  StandIn bad_mode(walker_handshake(2, 4));
  auto refused = loop.run(RemoteEnv::connect(bad_mode.where()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Internal);
  EXPECT_EQ(refused.error().to_string(),
            "internal error: invalid spaces spec from remote env: decode error: unknown autoreset mode 4");

  // The largest uint32 lane count is refused at connect with an Internal error.
  StandIn huge(walker_handshake(std::numeric_limits<std::uint32_t>::max(), 1));
  auto too_many = loop.run(RemoteEnv::connect(huge.where()));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), CoreError::Kind::Internal) << too_many.error().to_string();
}

}  // namespace
}  // namespace tovrel::core::testing
