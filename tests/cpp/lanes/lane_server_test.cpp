// End to end: a lane endpoint over the counting environment served by the real EnvService on
// a Unix socket, driven by a Join client through gRPC.
#include <gtest/gtest.h>

#include "env_server/env_server_fixture.hpp"
#include "lanes/counting_env.hpp"
#include "support/eventually.hpp"

namespace tovrel::testing {
namespace {

using namespace grpc_layer;
using namespace grpc_layer::testing;
using pb::env_v1::HandshakeRequest;
using pb::env_v1::HandshakeResponse;
using pb::env_v1::JoinRequest;
using pb::env_v1::JoinResponse;

// Serves four counting lanes through the real EnvService on a fresh Unix socket and drives them
// over one Join stream. It checks the handshake contract, a seeded reset, three steps that end
// every episode, the next-step autoreset, a one-lane subset step, a render and a lane failure.
// ServedLanes builds the lanes, publishes them as the endpoint, serves it and opens one channel,
// which the unary calls and the Join client share. Teardown order matters: channel, served routes,
// server and endpoint are released in that sequence, and only then is each lane's control expected
// to report its release. The test stops serving before it closes the endpoint on the client loop.
HandshakeRequest handshake() {
  HandshakeRequest message;
  message.base.emplace();
  message.base->protocol_generation = "tovrel-wire-v1";
  message.base->peer_info.emplace();
  message.base->peer_info->component = "tovrel-env";
  message.base->peer_info->package_version = "9.9";
  message.base->supported_workflow_editions = {"2026.06-0.1.0-rc.10"};
  return message;
}

// An empty lanes list leaves the step to cover every lane, as the four-action steps below do;
// naming lanes, as s-5 does with {2}, steps only those.
JoinRequest join_step(std::string id, const std::vector<float>& actions, std::vector<std::uint32_t> lanes = {}) {
  JoinRequest message;
  message.request_id = std::move(id);
  message.kind = tovrel::testing::step_request(actions, std::move(lanes));
  return message;
}

// Owns the whole served stack for one test: one CountingControl per lane to script and observe it,
// the lane endpoint, the server, the served routes, a client channel, and the LoopThread on which
// calls and the close run.
class ServedLanes {
 public:
  // Each lane gets a NextStep-autoreset counting environment and its own control, pushed in lane
  // order so that controls[i] observes lane i.
  explicit ServedLanes(std::size_t count) {
    std::vector<std::unique_ptr<core::ScalarEnv>> environments;
    for (std::size_t lane = 0; lane < count; ++lane) {
      controls.push_back(std::make_shared<CountingControl>());
      environments.push_back(std::make_unique<CountingEnv>(AutoresetMode::NextStep, controls.back()));
    }
    auto lanes = std::move(*core::LaneEnv::create(std::move(environments)));
    // The Warn conformance checker is attached while the lanes are still held as LaneEnv, before
    // they are published as the const endpoint.
    lanes->attach_checker(std::make_shared<const core::ConformanceChecker>(ValidationPolicy::Warn));
    endpoint = lanes;
    server = std::make_shared<EnvServer>(endpoint, EnvServerOptions{});
    // Only the EnvService routes are served, on a fresh Unix address for each fixture.
    served = std::make_unique<ServedRoutes>(std::vector<ServiceRoutes>{build_env_service(server)},
                                            fresh_unix_address());
    channel = served->channel();
  }

  // Encodes the request, makes one unary call to the named EnvService method on the client loop
  // and decodes the reply; a transport failure and a failed decode both come back as a gRPC
  // status, so callers handle one error type.
  template <typename Response, typename Request>
  std::expected<Response, ::grpc::Status> unary(std::string_view method, const Request& message) {
    auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/" + std::string(method), CallMetadata{},
                                       encode_to_byte_buffer(message)));
    if (!reply) return std::unexpected(reply.error());
    auto decoded = decode_message<Response>(reply->message);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(*decoded);
  }

  // A lane lets go of the loop that awaited its last reply (the client loop, for the close)
  // only after it has sent that reply: that loop stays until the lanes have ended, which they
  // do once the endpoint is gone.
  ~ServedLanes() {
    // Released from the client side inward: the channel first, then the served routes, the server
    // and last the endpoint, whose release lets the lanes end.
    channel.reset();
    served.reset();
    server.reset();
    endpoint.reset();
    // Each lane is checked on its own, so the message appears once for every lane whose release
    // flag never rises.
    for (const auto& control : controls) {
      EXPECT_TRUE(eventually([&] { return control->released.load(); })) << "a lane did not end with its endpoint";
    }
  }
  ServedLanes(const ServedLanes&) = delete;
  ServedLanes& operator=(const ServedLanes&) = delete;

  std::vector<std::shared_ptr<CountingControl>> controls;
  std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint;
  std::shared_ptr<EnvServer> server;
  std::unique_ptr<ServedRoutes> served;
  std::shared_ptr<::grpc::Channel> channel;
  // Destroyed after the destructor body, which has already waited for every lane's release, so by
  // then no lane is still holding this loop.
  LoopThread client;
};

TEST(LanesServedOverGrpc, HandshakeResetStepsAcrossAnEpisodeSubsetStepRenderAndFailures) {
  // Four lanes, so the contract's num_envs and every per-lane vector below have four entries.
  ServedLanes lanes(4);
  ASSERT_TRUE(std::holds_alternative<UnixListenAddress>(lanes.served->address().kind));
  auto hello = lanes.unary<HandshakeResponse>("Handshake", handshake());
  ASSERT_TRUE(hello.has_value()) << hello.error().error_message();
  ASSERT_TRUE(hello->env_contract.has_value());
  EXPECT_EQ(hello->env_contract->num_envs, 4U);
  // The only capability advertised is subset_step, set to the exact string true.
  EXPECT_EQ(hello->base->capabilities, (std::map<std::string, std::string>{{"subset_step", "true"}}));

  auto join = JoinClient::open(lanes.channel);
  ASSERT_TRUE(join.has_value()) << join.error().error_message();
  // Seeds 4, 5, 6 and 7 go one per lane, so lane 3's control records 7 as its last seed.
  JoinResponse reset = join->round_trip(request("r-1", tovrel::testing::reset_request({4, 5, 6, 7})));
  const auto* reset_reply = std::get_if<pb::env_v1::ResetResponse>(&reset.kind);
  ASSERT_NE(reset_reply, nullptr) << (error_of(reset) ? error_of(reset)->message : "");
  EXPECT_EQ(decode_observations(reset_reply->observation, 4).size(), 4U);
  EXPECT_EQ(lanes.controls[3]->seeds.back(), std::optional<std::int64_t>(7));

  // Three steps end every lane's episode; the server closes them from its own bookkeeping.
  for (int step = 1; step <= 3; ++step) {
    // The actions differ from lane to lane, yet every lane's reward equals the step number: step 2
    // gives {2, 2, 2, 2}, so the counting reward follows steps and not actions. Each reply also
    // carries endpoint and user timings.
    JoinResponse reply = join->round_trip(join_step("s-" + std::to_string(step), {0.5F, 0, 0, -0.5F}));
    const auto* stepped = std::get_if<pb::env_v1::StepResponse>(&reply.kind);
    ASSERT_NE(stepped, nullptr) << (error_of(reply) ? error_of(reply)->message : "");
    EXPECT_EQ(stepped->rewards, std::vector<double>(4, static_cast<double>(step)));
    EXPECT_TRUE(reply.endpoint_total_ns.has_value());
    EXPECT_TRUE(reply.user_ns.has_value());
    // On step 3 all four lanes terminate together and the reply lists four completed episodes; on
    // steps 1 and 2 none has ended.
    if (step == 3) {
      EXPECT_EQ(stepped->terminated_mask, (wire::ByteVector{1, 1, 1, 1}));
      EXPECT_EQ(stepped->completed_episodes.size(), 4U);
    } else {
      EXPECT_TRUE(stepped->completed_episodes.empty());
    }
  }
  // NEXT_STEP: the following step of each lane is its reset.
  JoinResponse autoreset = join->round_trip(join_step("s-4", {0, 0, 0, 0}));
  const auto* restarted = std::get_if<pb::env_v1::StepResponse>(&autoreset.kind);
  ASSERT_NE(restarted, nullptr) << (error_of(autoreset) ? error_of(autoreset)->message : "");
  // All-zero rewards show that under NextStep this step performed each lane's reset instead of a
  // step.
  EXPECT_EQ(restarted->rewards, std::vector<double>(4, 0.0));

  // Steps lane 2 alone with a single action; the reply names only that lane, its reward of 1 is
  // its first step since the reset, and the reply carries no lane skew.
  JoinResponse subset = join->round_trip(join_step("s-5", {1.0F}, {2}));
  const auto* one = std::get_if<pb::env_v1::StepResponse>(&subset.kind);
  ASSERT_NE(one, nullptr) << (error_of(subset) ? error_of(subset)->message : "");
  EXPECT_EQ(one->env_indices, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(one->rewards, (std::vector<double>{1.0}));
  EXPECT_FALSE(subset.lane_skew_ns.has_value());

  pb::env_v1::RenderRequest render;
  render.env_indices = {1};
  // Render names lane 1 alone, and the counting environment answers with a PNG frame.
  JoinResponse frame = join->round_trip(request("v-1", render));
  const auto* rendered = std::get_if<pb::env_v1::RenderResponse>(&frame.kind);
  ASSERT_NE(rendered, nullptr);
  EXPECT_EQ(rendered->format, pb::env_v1::RenderFormat::RENDER_FORMAT_PNG);

  // Armed on lane 1's control just before s-6, so that step surfaces it: a non-recoverable
  // INTERNAL error that carries the lane's message unchanged.
  lanes.controls[1]->fail_next = EnvServeError::runtime_error("lane one gave up");
  JoinResponse failed = join->round_trip(join_step("s-6", {0, 0, 0, 0}));
  ASSERT_NE(error_of(failed), nullptr);
  EXPECT_EQ(error_of(failed)->code, pb::env_v1::EnvErrorCode::ENV_ERROR_CODE_INTERNAL);
  EXPECT_EQ(error_of(failed)->message, "lane one gave up");
  EXPECT_FALSE(error_of(failed)->is_recoverable);

  // The order is writes_done, stop, then close, and every lane's close count must come out exactly
  // 1.
  join->writes_done();
  ASSERT_TRUE(lanes.served->stop().has_value());
  // The owner closes the endpoint once serving has ended.
  auto closed = lanes.client.run(lanes.endpoint->close());
  ASSERT_TRUE(closed.has_value());
  for (const auto& control : lanes.controls) EXPECT_EQ(control->closes, 1);
}

}  // namespace
}  // namespace tovrel::testing
