// The EnvService end to end: our gRPC server on loopback TCP and Unix sockets, driven by the
// generic stub. Handshake, token checks and Shutdown; one Join session at a time; lane-
// addressed requests running concurrently; deadlines; close; and every kind of bad request
// or bad endpoint reply answered with its error reply while the session keeps serving.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "env_server_fixture.hpp"
#include "grpc/protocol/workflow_edition.hpp"
#include "support/eventually.hpp"
#include "support/loop_hold.hpp"

namespace tovrel::grpc_layer::testing {
namespace {

using namespace std::chrono_literals;
using Script = ScriptedEnvEndpoint::Script;
using WireCode = pb::env_v1::EnvErrorCode;
using tovrel::testing::eventually;

// Whether a socket listens on 127.0.0.1:`port`, read from the kernel's table rather than by
// connecting: probing connections would keep the server's accept loop busy.
bool listening_on_loopback(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

CallMetadata with_token(std::string value) {
  CallMetadata metadata;
  metadata.add("authorization", std::move(value));
  return metadata;
}

HandshakeRequest handshake_request(std::string protocol = "tovrel-wire-v1") {
  HandshakeRequest message;
  message.base.emplace();
  message.base->protocol_generation = std::move(protocol);
  message.base->peer_info.emplace();
  message.base->peer_info->component = "tovrel-env";
  message.base->peer_info->package_version = "9.9";
  message.base->supported_workflow_editions = {"2026.06-0.1.0-rc.10"};
  return message;
}

ShutdownRequest shutdown_request(std::string reason) {
  ShutdownRequest message;
  message.base.emplace();
  message.base->reason = std::move(reason);
  return message;
}

class Transports : public ::testing::TestWithParam<bool> {
 protected:
  ListenAddress address() const { return GetParam() ? fresh_unix_address() : ListenAddress::tcp("127.0.0.1", 0); }
};

TEST_P(Transports, HandshakeAnnouncesContractEditionsAndLaneCapability) {
  EnvServerHarness lanes({.num_envs = 4, .contract_num_envs = 9}, {}, address());
  auto reply = lanes.unary<HandshakeResponse>("Handshake", handshake_request(" tovrel-wire-v1 "));
  ASSERT_TRUE(reply) << reply.error().error_message();
  ASSERT_TRUE(reply->base);
  EXPECT_TRUE(reply->base->compatible);
  EXPECT_FALSE(reply->base->error_message.has_value());
  EXPECT_EQ(reply->base->capabilities, (std::map<std::string, std::string>{{"subset_step", "true"}}));
  EXPECT_EQ(reply->base->supported_workflow_editions, std::vector<std::string>{"2026.06-0.1.0-rc.10"});
  ASSERT_TRUE(reply->base->peer_info);
  EXPECT_EQ(reply->base->peer_info->component, "tovrel-env");
  ASSERT_TRUE(reply->env_contract);
  EXPECT_EQ(reply->env_contract->num_envs, 4u);  // the endpoint's, not the stored contract's 9
  EXPECT_EQ(static_cast<int>(reply->env_contract->autoreset_mode), 1);
  ASSERT_TRUE(reply->env_contract->spec);
  EXPECT_EQ(reply->env_contract->spec->id, "Scripted-v0");

  auto other = lanes.unary<HandshakeResponse>("Handshake", handshake_request("tovrel-wire-v0"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->base->compatible);
  EXPECT_FALSE(other->env_contract.has_value());
  EXPECT_EQ(other->base->error_message, "protocol generation tovrel-wire-v0 not compatible with server tovrel-wire-v1");

  EnvServerHarness vector({.num_envs = 8, .supports_subset = false}, {}, address());
  auto plain = vector.unary<HandshakeResponse>("Handshake", handshake_request());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->base->capabilities.empty());
  EXPECT_EQ(plain->env_contract->num_envs, 8u);

  auto missing = lanes.unary<HandshakeResponse>("Handshake", HandshakeRequest{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(missing.error().error_message(), "handshake request missing base");
}

INSTANTIATE_TEST_SUITE_P(TcpAndUnix, Transports, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unix" : "Tcp"; });

TEST(EnvServer, EveryCallChecksTheTokenFirst) {
  EnvServerOptions options;
  options.token = AccessToken("s3cret");
  options.allow_remote_shutdown = true;
  EnvServerHarness harness({}, std::move(options));
  for (std::string presented : {"s3cret ", " s3cret", "Bearer s3cret", "", "S3CRET"}) {
    auto handshake = harness.unary<HandshakeResponse>("Handshake", handshake_request(), with_token(presented));
    ASSERT_FALSE(handshake);
    EXPECT_EQ(handshake.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(handshake.error().error_message(), "invalid env token");
  }
  auto shutdown = harness.unary<ShutdownResponse>("Shutdown", shutdown_request("x"), with_token("wrong"));
  EXPECT_EQ(shutdown.error().error_message(), "invalid env token");
  EXPECT_FALSE(harness.signal.is_fired());
  auto join = harness.join(with_token("wrong"));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->refusal().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(harness.server->has_active_session());  // a refused call never takes the session

  EXPECT_TRUE(harness.unary<HandshakeResponse>("Handshake", handshake_request(), with_token("s3cret")));
  auto admitted = harness.join(with_token("s3cret"));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->admitted());
  admitted->writes_done();
  EXPECT_FALSE(admitted->read().has_value());
}

TEST(EnvServer, ShutdownIsGatedAndKeepsTheFirstReason) {
  EnvServerHarness closed({});
  auto refused = closed.unary<ShutdownResponse>("Shutdown", shutdown_request("please"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->base->accepted);
  EXPECT_EQ(refused->base->message, "remote shutdown is disabled for this environment endpoint");
  EXPECT_FALSE(closed.signal.is_fired());
  auto missing = closed.unary<ShutdownResponse>("Shutdown", ShutdownRequest{});
  EXPECT_EQ(missing.error().error_message(), "shutdown request missing base");

  EnvServerOptions options;
  options.allow_remote_shutdown = true;
  EnvServerHarness open({}, std::move(options));
  auto first = open.unary<ShutdownResponse>("Shutdown", shutdown_request(""));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->base->accepted);
  EXPECT_EQ(first->base->message, "shutdown accepted");
  auto second = open.unary<ShutdownResponse>("Shutdown", shutdown_request("maintenance"));
  EXPECT_EQ(second->base->message, "shutdown accepted: maintenance");
  EXPECT_EQ(open.signal.reason(), "remote shutdown");
}

TEST(EnvServer, OneSessionAtATimeAndTheNextIsAdmittedOnceItEnds) {
  log::CaptureSink capture(log::Level::warn);
  EnvServerHarness harness({});
  auto first = harness.join();
  ASSERT_TRUE(first && first->admitted());
  auto second = harness.join();
  ASSERT_TRUE(second);
  const auto refused = second->refusal();
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(),
            "environment already has an active Join session; only one client may be connected at a time");
  EXPECT_TRUE(capture.contains("rejecting Join stream: environment already has an active session"));

  // A close ends the session: its reply, then the end of the stream; requests after it are never read.
  first->send(request("c", CloseEnvsRequest{"bye"}));
  (void)first->try_send(step_request("after-close"));
  EXPECT_TRUE(std::holds_alternative<CloseEnvsResponse>(first->reply().kind));
  EXPECT_FALSE(first->read().has_value());
  EXPECT_EQ(harness.endpoint->step_calls(), 0);
  EXPECT_EQ(harness.endpoint->close_calls(), 0);  // the endpoint stays open for the next client

  auto third = harness.join();
  ASSERT_TRUE(third) << third.error().error_message();
  EXPECT_TRUE(third->admitted());
  // A client that just goes away frees the session too.
  third->cancel();
  ASSERT_TRUE(eventually([&] { return !harness.server->has_active_session(); }));
  auto fourth = harness.join();
  EXPECT_TRUE(fourth && fourth->admitted());
}

TEST(EnvServer, AtShutdownASessionAnswersWhatItTookThenEndsWithoutWaitingForItsClient) {
  EnvServerHarness harness({.num_envs = 2});
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->round_trip(reset_request("r"));
  async::Notification slow_step;
  harness.endpoint->gate_lane(0, slow_step);
  session->send(step_request("slow", {0}));
  // Failures below go on to the release: a step held for ever would hold the server's stop.
  EXPECT_TRUE(eventually([&] { return harness.endpoint->in_flight() == 1; }));

  // No drain time-out here: a session that held the drain would hold it for ever. The step
  // ends only once the stop has begun: a stopping server first closes its listener.
  const auto port = std::get<TcpListenAddress>(harness.served.address().kind).port;
  EXPECT_TRUE(listening_on_loopback(port));
  auto stopping = std::async(std::launch::async, [&harness] { return harness.served.stop(); });
  EXPECT_TRUE(eventually([&] { return !listening_on_loopback(port); }));
  slow_step.notify();
  EXPECT_EQ(session->reply().request_id, "slow");
  EXPECT_FALSE(session->read().has_value());  // then the stream ends, cleanly
  const bool stopped = stopping.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(stopped);
  if (!stopped) session->cancel();
  EXPECT_FALSE(harness.server->has_active_session());
}

TEST(EnvServer, LaneAddressedStepsRunConcurrentlyAndReplyInCompletionOrder) {
  EnvServerHarness harness({.num_envs = 4});
  auto session = harness.join();
  ASSERT_TRUE(session);
  EXPECT_TRUE(std::holds_alternative<ResetResponse>(session->round_trip(reset_request("r")).kind));

  // The step on lane 0 ends only once the other step has answered.
  async::Notification slow_step;
  harness.endpoint->gate_lane(0, slow_step);
  session->send(step_request("slow", {0}));
  session->send(step_request("fast", {3, 1}));
  session->send(request("render", RenderRequest{}));  // runs alone, after both steps
  auto first = session->reply();
  slow_step.notify();
  auto second = session->reply();
  auto third = session->reply();
  EXPECT_EQ(first.request_id, "fast");
  EXPECT_EQ(second.request_id, "slow");
  EXPECT_EQ(third.request_id, "render");
  EXPECT_EQ(std::get<StepResponse>(first.kind).env_indices, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(std::get<StepResponse>(second.kind).env_indices, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(std::holds_alternative<RenderResponse>(third.kind));
  EXPECT_EQ(harness.endpoint->most_in_flight(), 2);
  // Successful replies carry the endpoint's non-zero stage times; a zero one stays absent.
  EXPECT_EQ(first.user_ns, 5000u);
  EXPECT_EQ(first.decode_ns, 1000u);
  EXPECT_FALSE(first.queue_ns.has_value());
  EXPECT_TRUE(first.endpoint_total_ns.has_value());
}

TEST(EnvServer, AVectorEndpointNeverOverlapsRequests) {
  EnvServerHarness harness({.num_envs = 2, .supports_subset = false});
  harness.endpoint->push_reset({.delay = 100ms});
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->send(reset_request("a", {1}));  // a named reset still reaches the vector endpoint
  session->send(reset_request("b"));
  EXPECT_EQ(session->reply().request_id, "a");
  EXPECT_EQ(session->reply().request_id, "b");
  EXPECT_EQ(harness.endpoint->most_in_flight(), 1);

  auto refused = session->round_trip(step_request("s", {1}));
  ASSERT_TRUE(error_of(refused));
  EXPECT_EQ(error_of(refused)->code, WireCode::ENV_ERROR_CODE_UNSUPPORTED);
  EXPECT_TRUE(error_of(refused)->is_recoverable);
  EXPECT_EQ(error_of(refused)->message,
            "subset stepping (StepRequest.env_indices) is not supported by this environment");
  EXPECT_EQ(harness.endpoint->step_calls(), 0);
}

TEST(EnvServer, AnExpiredDeadlineRepliesTimeoutOnlyAfterTheOperationEnds) {
  EnvServerHarness harness({.num_envs = 2});
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->round_trip(reset_request("r"));
  harness.endpoint->push_step({.delay = 250ms});
  auto late = session->round_trip(step_request("late", {}, 30));
  EXPECT_EQ(harness.endpoint->in_flight(), 0);  // drained before the reply
  ASSERT_TRUE(error_of(late));
  EXPECT_EQ(error_of(late)->code, WireCode::ENV_ERROR_CODE_TIMEOUT);
  EXPECT_EQ(error_of(late)->message, "env.step timed out after 30ms");
  EXPECT_TRUE(error_of(late)->is_recoverable);
  EXPECT_GE(*late.endpoint_total_ns, 250'000'000u);
  EXPECT_FALSE(late.user_ns.has_value());  // an error reply carries the total alone

  auto next = session->round_trip(step_request("next", {}, 10000));
  EXPECT_TRUE(std::holds_alternative<StepResponse>(next.kind));
}

TEST(EnvServer, CloseReturnsTheOpenEpisodesAsTruncated) {
  EnvServerHarness harness({.num_envs = 3});
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->round_trip(reset_request("r0", {}, {10, 11, 12}, {"e0", "e1", "e2"}));
  session->round_trip(reset_request("r1", {1}, {21}, {"e1b"}));  // interrupts e1
  auto stepped = session->round_trip(step_request("s"));
  const auto& completed = std::get<StepResponse>(stepped.kind).completed_episodes;
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].episode_id, "e1");
  EXPECT_EQ(completed[0].step_count, 0);

  auto closed = session->round_trip(request("c", CloseEnvsRequest{"done"}));
  auto episodes = std::get<CloseEnvsResponse>(closed.kind).final_episodes;
  std::sort(episodes.begin(), episodes.end(), [](auto& a, auto& b) { return a.env_index < b.env_index; });
  ASSERT_EQ(episodes.size(), 3u);
  EXPECT_EQ(episodes[1].episode_id, "e1b");
  EXPECT_EQ(episodes[1].seed, 21);
  EXPECT_EQ(episodes[2].seed, 12);
  for (const auto& episode : episodes) {
    EXPECT_TRUE(episode.truncated);
    EXPECT_FALSE(episode.terminated);
    EXPECT_EQ(episode.step_count, 1);
    EXPECT_EQ(episode.cumulative_reward, 1.0);
  }
  EXPECT_EQ(harness.endpoint->close_calls(), 0);
}

TEST(EnvServer, NextStepEpisodesCompleteAndAutoresetThroughTheServer) {
  EnvServerHarness harness({.num_envs = 2, .episode_length = 2});
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->round_trip(reset_request("r", {}, {5, 6}, {"a", "b"}));
  session->round_trip(step_request("s1"));
  auto ending = session->round_trip(step_request("s2"));
  const auto& done = std::get<StepResponse>(ending.kind).completed_episodes;
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[0].terminated);
  EXPECT_EQ(done[0].step_count, 2);
  EXPECT_EQ(done[1].seed, 6);
  auto restarted = session->round_trip(step_request("s3", {}, 0, {"a2", "b2"}));
  ASSERT_TRUE(std::holds_alternative<StepResponse>(restarted.kind));
  auto closed = session->round_trip(request("c", CloseEnvsRequest{}));
  const auto& open = std::get<CloseEnvsResponse>(closed.kind).final_episodes;
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].step_count + open[1].step_count, 0);
  EXPECT_TRUE((open[0].episode_id == "a2" && open[1].episode_id == "b2") ||
              (open[0].episode_id == "b2" && open[1].episode_id == "a2"));
}

TEST(EnvServer, BadRequestsAndBadRepliesGetErrorRepliesAndTheSessionGoesOn) {
  log::CaptureSink capture(log::Level::error);
  EnvServerHarness harness({.num_envs = 4});
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->round_trip(reset_request("r"));

  struct Case {
    std::string name;
    JoinRequest request;
    std::optional<Script> step_script;
    WireCode code;
    bool recoverable;
    std::string message;
  };
  ScriptedEnvEndpoint::Script short_mask{.edit_step = [](StepResponse& reply) { reply.terminated_mask.resize(2); }};
  ScriptedEnvEndpoint::Script failing{.failure = EnvFailure::from_code(grpc_layer::EnvErrorCode::Busy, "try later")};
  ScriptedEnvEndpoint::Script throwing{.throw_exception = true};
  const std::vector<Case> cases = {
      {"", JoinRequest{}, {}, WireCode::ENV_ERROR_CODE_UNSUPPORTED, true,
       "empty or unrecognized Join request (a newer-edition arm this build does not implement?)"},
      {"dup", step_request("dup", {2, 2}), {}, WireCode::ENV_ERROR_CODE_INVALID_ACTION, true,
       "subset step: duplicate env_index 2"},
      {"range", step_request("range", {5}), {}, WireCode::ENV_ERROR_CODE_INVALID_ACTION, true,
       "subset step: env_index 5 out of range for num_envs 4"},
      {"reset-range", reset_request("reset-range", {4}), {}, WireCode::ENV_ERROR_CODE_INVALID_ACTION, true,
       "partial reset: env_index 4 out of range for num_envs 4"},
      {"seeds", reset_request("seeds", {0, 1}, {1}), {}, WireCode::ENV_ERROR_CODE_INVALID_ACTION, true,
       "partial reset: seeds length 1 does not match env_indices length 2 (provide one seed per reset lane, or "
       "none)"},
      {"mask", step_request("mask"), short_mask, WireCode::ENV_ERROR_CODE_INTERNAL, false,
       "StepResponse.terminated_mask has length 2, which is neither empty nor the env's lane count 4; a partial "
       "per-lane vector would silently mask lanes"},
      {"busy", step_request("busy"), failing, WireCode::ENV_ERROR_CODE_BUSY, true, "try later"},
      {"throw", step_request("throw"), throwing, WireCode::ENV_ERROR_CODE_INTERNAL, false,
       "env.step failed inside the endpoint: scripted step exception"},
      {"edition", request("edition", ConfigureEnvRequest{"2030.01"}), {},
       WireCode::ENV_ERROR_CODE_INVALID_ACTION, false,
       "runtime pinned this env to workflow edition 2030.01, which this env build does not implement (implements "
       "2026.06-0.1.0-rc.10)"},
  };
  for (const auto& c : cases) {
    if (c.step_script) harness.endpoint->push_step(*c.step_script);
    auto reply = session->round_trip(c.request);
    EXPECT_EQ(reply.request_id, c.name);
    const EnvError* error = error_of(reply);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
    EXPECT_EQ(error->is_recoverable, c.recoverable) << c.name;
    EXPECT_EQ(error->message, c.message) << c.name;
    EXPECT_TRUE(error->interrupted_episodes.empty());
    EXPECT_TRUE(reply.endpoint_total_ns.has_value());
  }
  // The contract violation keeps the stage times of its successful endpoint call.
  EXPECT_TRUE(capture.contains("env step contract violation"));
  EXPECT_TRUE(capture.contains("env step failed"));
  EXPECT_TRUE(capture.contains("env reset failed"));

  for (std::string edition : {std::string(), std::string(workflow_edition)}) {
    auto pinned = session->round_trip(request("pin", ConfigureEnvRequest{edition}));
    EXPECT_TRUE(std::holds_alternative<ConfigureEnvResponse>(pinned.kind));
    EXPECT_FALSE(pinned.user_ns.has_value());
  }
  auto still = session->round_trip(step_request("ok", {1}));
  EXPECT_TRUE(std::holds_alternative<StepResponse>(still.kind));
}

TEST(EnvServer, AnUndecodableRequestEndsTheCallWithItsStatusAndFreesTheSession) {
  EnvServerHarness harness({});
  auto session = harness.join();
  ASSERT_TRUE(session);
  const std::string garbage("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11);
  session->send_bytes(to_byte_buffer(wire::SharedBytes::copy_of(garbage)));
  auto ended = session->read();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_EQ(ended->error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(ended->error().error_message().starts_with("failed to decode Protobuf message"));
  auto next = harness.join();
  ASSERT_TRUE(next) << next.error().error_message();
  EXPECT_TRUE(next->admitted());
}

TEST(EnvServer, ServeEnvServerStopsOnARemoteShutdown) {
  auto endpoint = std::make_shared<ScriptedEnvEndpoint>(ScriptedEnvEndpoint::Options{});
  EnvServerOptions options;
  options.allow_remote_shutdown = true;
  auto server = std::make_shared<EnvServer>(endpoint, options);
  auto listener = bind_listener(fresh_unix_address());
  ASSERT_TRUE(listener);
  const std::string path = listener->bound_address()->to_string();
  LoopThread loop;
  auto serving = asio::co_spawn(loop.loop(), serve_env_server(std::move(*listener), server, 2s), asio::use_future);

  LoopThread client;
  auto channel = make_channel(unix_channel_target(path));
  // Only EnvService is mounted: no health service on an environment server.
  auto health = client.run(unary_call(channel, "/grpc.health.v1.Health/Check", {}, ::grpc::ByteBuffer(nullptr, 0)));
  EXPECT_EQ(health.error().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/Shutdown", {},
                                     encode_to_byte_buffer(shutdown_request("test over"))));
  ASSERT_TRUE(reply);
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(serving.get());
  EXPECT_EQ(options.shutdown.reason(), "test over");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tovrel::grpc_layer::testing

namespace tovrel::grpc_layer::testing {
namespace {

TEST(EnvServer, EveryHandledRequestReportsItsStartAndEndToTheIdleWatchdog) {
  auto [activity, seen] = async::make_unbounded_channel<Activity>();
  EnvServerOptions options;
  options.activity = activity;
  EnvServerHarness harness({.num_envs = 2}, std::move(options));
  auto session = harness.join();
  ASSERT_TRUE(session);
  session->round_trip(reset_request("r"));
  session->round_trip(step_request("lane", {1}));
  std::vector<Activity> events;
  while (auto event = seen.try_receive()) events.push_back(*event);
  EXPECT_EQ(events, (std::vector<Activity>{Activity::begin, Activity::end, Activity::begin, Activity::end}));
}

TEST(EnvServeWarning, AnExposedListenerWithoutATokenIsWarnedAbout) {
  log::CaptureSink capture(log::Level::warn);
  auto loopback = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  auto exposed = bind_listener(ListenAddress::tcp("0.0.0.0", 0));
  ASSERT_TRUE(loopback && exposed);
  warn_if_exposed_without_token(*loopback, false);
  warn_if_exposed_without_token(*exposed, true);
  EXPECT_TRUE(capture.events().empty());
  warn_if_exposed_without_token(*exposed, false);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_TRUE(capture.events()[0].message.starts_with("serving the environment on a non-loopback address"));
}

}  // namespace
}  // namespace tovrel::grpc_layer::testing

namespace tovrel::grpc_layer::testing {
namespace {

// Requests are read on gRPC's threads, but an endpoint may run user code (Python) where it is
// called, so every endpoint call must come from the server's loop: whole-vector steps, lane
// steps spawned straight from the reading thread, and bursts of both sent without waiting.
TEST(EnvServer, EndpointCallsComeFromTheServersLoopNeverFromAGrpcThread) {
  EnvServerHarness harness({.num_envs = 4});
  asio::io_context* server_loop = &harness.served.loop().loop();
  std::atomic<int> steps{0};
  std::atomic<int> off_loop{0};
  constexpr int rounds = 10;
  for (int i = 0; i < rounds * 5; ++i) {
    harness.endpoint->push_step({.edit_step = [&](StepResponse&) {
      ++steps;
      if (!server_loop->get_executor().running_in_this_thread()) ++off_loop;
    }});
  }
  auto session = harness.join();
  ASSERT_TRUE(session);
  EXPECT_TRUE(std::holds_alternative<ResetResponse>(session->round_trip(reset_request("r")).kind));
  for (int round = 0; round < rounds; ++round) {
    session->send(step_request("all-" + std::to_string(round)));
    for (std::uint32_t lane = 0; lane < 4; ++lane) {
      session->send(step_request("lane-" + std::to_string(round) + "-" + std::to_string(lane), {lane}));
    }
    for (int reply = 0; reply < 5; ++reply) {
      EXPECT_TRUE(std::holds_alternative<StepResponse>(session->reply().kind));
    }
  }
  EXPECT_EQ(steps.load(), rounds * 5);
  EXPECT_EQ(off_loop.load(), 0);
}

// An endpoint whose calls never block is called right on the thread that read the request,
// never after a hop to the loop: lane-addressed steps are started there while the session
// reads on. They reach the endpoint in the order they were sent and run concurrently; a
// whole step still waits for them (and is called where the last of them finished: here the
// slow lane's gate, on the loop).
// The calls are made while the server's loop is held in a handler of the test: they cannot be
// waiting for that loop, so they ran on the thread that read their requests. A read that
// finds its message already there continues wherever the reader runs, which may be the loop
// after a request it answered there (the reset): a lane step answered first leaves the reader
// parked in its read, so the held loop can only hold it up if the calls went through it.
TEST(EnvServer, ANonBlockingEndpointIsCalledOnTheReadingThreadInSendingOrder) {
  EnvServerHarness harness({.num_envs = 4, .calls_never_block = true});
  std::thread::id loop_thread;
  asio::post(harness.served.loop().loop(), [&] { loop_thread = std::this_thread::get_id(); });
  auto session = harness.join();
  ASSERT_TRUE(session);
  EXPECT_TRUE(std::holds_alternative<ResetResponse>(session->round_trip(reset_request("r")).kind));
  EXPECT_TRUE(std::holds_alternative<StepResponse>(session->round_trip(step_request("first", {1})).kind));

  async::Notification slow_lane;
  harness.endpoint->gate_lane(0, slow_lane);
  tovrel::testing::LoopHold held(harness.served.loop().executor());
  session->send(step_request("slow", {0}));
  for (std::uint32_t lane = 1; lane < 4; ++lane) {
    session->send(step_request("lane-" + std::to_string(lane), {lane}));
  }
  session->send(step_request("all"));
  EXPECT_TRUE(eventually([&] { return harness.endpoint->step_log().size() >= 5; }))
      << "the lane steps waited for the server's loop";
  held.release();
  std::vector<std::string> order;
  for (int reply = 0; reply < 5; ++reply) {
    if (reply == 3) slow_lane.notify();  // lane 0 ends once the quick ones have answered
    auto response = session->reply();
    EXPECT_TRUE(std::holds_alternative<StepResponse>(response.kind)) << response.request_id;
    order.push_back(response.request_id);
  }
  // The slow lane answers after the quick ones; the whole step waits for all of them.
  EXPECT_EQ(order[3], "slow");
  EXPECT_EQ(order[4], "all");
  EXPECT_GE(harness.endpoint->most_in_flight(), 2);

  const auto calls = harness.endpoint->step_log();
  ASSERT_EQ(calls.size(), 6u);
  for (std::uint32_t lane = 0; lane < 4; ++lane) {
    EXPECT_EQ(calls[1 + lane].env_indices, (std::vector<std::uint32_t>{lane}));
    EXPECT_NE(calls[1 + lane].thread, loop_thread) << lane;
  }
  EXPECT_TRUE(calls[5].env_indices.empty());
}

}  // namespace
}  // namespace tovrel::grpc_layer::testing
