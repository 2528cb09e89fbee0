// Connect and Handshake against our real EnvServer over TCP and Unix sockets, and against a
// stand-in service for the replies a real server never sends.
#include "env_client/env_client_fixture.hpp"

namespace tovrel::grpc_layer::testing {
namespace {

// Each TEST_P of this fixture runs twice, once over loopback TCP and once over a Unix socket, as
// instantiated below.
class HandshakeOverTransport : public ::testing::TestWithParam<Transport> {};

TEST_P(HandshakeOverTransport, SelectsTheEditionAndReportsTheContract) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 3, .supports_subset = true}, GetParam());
  EnvClient client = driver.connect(served.text());
  EXPECT_EQ(client.state(), ConnectionState::Connected);
  EXPECT_EQ(client.address(), served.text());
  // A step before any handshake is refused by the client itself with a client error, and the
  // client stays Connected.
  auto not_yet = driver.run(client.step(step_on({})));
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().to_string(), "client error: handshake not completed");

  // The handshake moves the client from Connected to Handshaken; num_envs 3 and the subset_step
  // capability follow from the scripted endpoint's options.
  auto outcome = driver.run(client.handshake());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(client.state(), ConnectionState::Handshaken);
  EXPECT_EQ(outcome->selected_workflow_edition, "2026.06-0.1.0-rc.10");
  EXPECT_EQ(outcome->offered_workflow_editions, std::vector<std::string>{"2026.06-0.1.0-rc.10"});
  EXPECT_EQ(outcome->num_envs, 3u);
  EXPECT_EQ(outcome->env_contract.num_envs, 3u);
  ASSERT_TRUE(outcome->env_contract.spec);
  EXPECT_EQ(outcome->env_contract.spec->id, "Scripted-v0");
  EXPECT_TRUE(outcome->capabilities.contains("subset_step"));

  // A second handshake from the Handshaken state fails as "not connected", so a handshake is only
  // accepted while the client is Connected.
  auto again = driver.run(client.handshake());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "client error: not connected");
  // The refused step above took no request id: the first request sent carries number 1.
  EXPECT_EQ(client.connection()->issued_request_ids(), 0u);
}

TEST_P(HandshakeOverTransport, ConnectAndHandshakeProbe) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  ServedEnv served({.num_envs = 1, .supports_subset = false}, GetParam());
  // The probe yields the client and the handshake outcome as a pair; with supports_subset false,
  // no subset_step capability is offered.
  auto probed = driver.run(EnvClient::connect_and_handshake(served.text()));
  ASSERT_TRUE(probed) << probed.error().to_string();
  EXPECT_EQ(probed->first.state(), ConnectionState::Handshaken);
  EXPECT_FALSE(probed->second.capabilities.contains("subset_step"));
}

INSTANTIATE_TEST_SUITE_P(Transports, HandshakeOverTransport, ::testing::Values(Transport::Tcp, Transport::Unix));

TEST(EnvClientConnect, FailsWithoutAServer) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  // A fresh socket path has never been bound, so dialing it fails as ConnectFailed rather than as
  // an invalid address.
  const auto missing = fresh_socket_path();
  auto unix_client = driver.run(EnvClient::connect("unix://" + missing.string()));
  ASSERT_FALSE(unix_client);
  EXPECT_EQ(unix_client.error().transport()->kind(), TransportError::Kind::ConnectFailed);

  // A port that was just bound and released: nothing listens there.
  auto listener = bind_listener(ListenAddress::tcp("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  const std::string text = endpoint_text(*listener->bound_address());
  // Replacing the held listener with an error destroys it and releases the port before the client
  // dials.
  listener = std::unexpected(ListenerError{});
  auto tcp_client = driver.run(EnvClient::connect(text));
  ASSERT_FALSE(tcp_client);
  EXPECT_EQ(tcp_client.error().transport()->kind(), TransportError::Kind::ConnectFailed);

  // The unbracketed IPv6 text is not rejected as an invalid address; the failure comes from the
  // dial itself.
  auto unbracketed = driver.run(EnvClient::connect("tcp://::1:50051"));
  ASSERT_FALSE(unbracketed);
  EXPECT_EQ(unbracketed.error().transport()->kind(), TransportError::Kind::ConnectFailed);

  // Only an unsupported scheme is rejected up front, as InvalidAddress.
  auto bad_text = driver.run(EnvClient::connect("grpc://x:1"));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().transport()->kind(), TransportError::Kind::InvalidAddress);
}

TEST(EnvClientToken, SentWhenSetRefusedWhenUnsendable) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  EnvServerOptions options;
  // With a token set on the server, every call must carry that exact token.
  options.token = AccessToken("s3cret-token");
  ServedEnv served({.num_envs = 2}, Transport::Tcp, std::move(options));

  // Without a token, the server answers Unauthenticated, and the failed handshake leaves the
  // client Connected.
  EnvClient anonymous = driver.connect(served.text());
  auto refused = driver.run(anonymous.handshake());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "transport error: grpc status Unauthenticated: invalid env token");
  EXPECT_EQ(anonymous.state(), ConnectionState::Connected);

  // A token with a trailing newline fails as a transport invalid-address error, not with the
  // server's Unauthenticated status.
  EnvClient wrong = driver.connect(served.text(), AccessToken("s3cret-token\n"));
  auto unsendable = driver.run(wrong.handshake());
  ASSERT_FALSE(unsendable);
  EXPECT_EQ(unsendable.error().to_string(), "transport error: invalid address: invalid token");

  EnvClient allowed = driver.connect(served.text(), AccessToken("s3cret-token"));
  auto accepted = driver.run(allowed.handshake());
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  // With the matching token, later calls on the same client pass as well, not just the handshake.
  auto stepped = driver.run(allowed.reset(reset_on()));
  EXPECT_TRUE(stepped) << stepped.error().to_string();
  EXPECT_TRUE(driver.run(allowed.close_envs()));
}

TEST(EnvClientHandshake, ReplyChecksInOrder) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  using Edit = std::function<void(env::HandshakeResponse&)>;
  // Each case breaks an acceptable reply so that only the first failing check shows: with both
  // spaces gone, observation_space is named; with action_space gone and no editions, action_space
  // is named; so compatibility comes before the contract, and the spaces before the edition.
  const std::pair<Edit, std::string> cases[] = {
      {[](auto& reply) { reply.base.reset(); }, "handshake response missing base"},
      {[](auto& reply) { reply.base->compatible = false; }, ""},
      {[](auto& reply) {
         // Incompatible and missing its contract still reports the compatibility message, so
         // compatibility is checked first.
         reply.base->compatible = false;
         reply.base->error_message = "protocol generation x not compatible";
         reply.env_contract.reset();
       },
       "protocol generation x not compatible"},
      {[](auto& reply) { reply.env_contract.reset(); }, "no env_contract in response"},
      {[](auto& reply) {
         reply.env_contract->spec->observation_space.reset();
         reply.env_contract->spec->action_space.reset();
       },
       "env_contract missing observation_space"},
      {[](auto& reply) {
         reply.env_contract->spec->action_space.reset();
         reply.base->supported_workflow_editions.clear();
       },
       "env_contract missing action_space"},
      {[](auto& reply) { reply.base->supported_workflow_editions.clear(); },
       "no mutual workflow edition with the env: env offered [], this runtime supports [2026.06-0.1.0-rc.10]"},
      {[](auto& reply) { reply.base->supported_workflow_editions = {"2027.01", "2026.06"}; },
       "no mutual workflow edition with the env: env offered [2027.01, 2026.06], this runtime supports "
       "[2026.06-0.1.0-rc.10]"},
  };
  // A fresh script and server for each case keep replies and counters from carrying over.
  for (const auto& [edit, text] : cases) {
    auto script = std::make_shared<ScriptedService>();
    script->handshake_reply = acceptable_handshake_reply();
    edit(script->handshake_reply);
    ServedScript served(script);
    EnvClient client = driver.connect(served.text());
    auto outcome = driver.run(client.handshake());
    ASSERT_FALSE(outcome) << text;
    ASSERT_NE(outcome.error().protocol(), nullptr) << outcome.error().to_string();
    EXPECT_EQ(outcome.error().protocol()->kind(), ProtocolError::Kind::HandshakeFailed);
    EXPECT_EQ(outcome.error().to_string(), "protocol error: handshake failed: " + text);
    // After every failed check the client stays Connected, so the same client can try the
    // handshake again.
    EXPECT_EQ(client.state(), ConnectionState::Connected);
  }
}

TEST(EnvClientHandshake, TrimmedEditionZeroLanesAndRetryAfterFailure) {
  ClientDriver driver;  // first: its loop must outlive the served calls
  auto script = std::make_shared<ScriptedService>();
  script->handshake_reply = acceptable_handshake_reply();
  script->handshake_reply.base->compatible = false;
  ServedScript served(script);
  EnvClient client = driver.connect(served.text());
  // The first attempt fails on compatible being false; the same client and server are reused for
  // the retry.
  ASSERT_FALSE(driver.run(client.handshake()));

  script->handshake_reply.base->compatible = true;
  // The edition offered with spaces and a tab still matches once trimmed, and "old" is passed
  // over.
  script->handshake_reply.base->supported_workflow_editions = {"old", " 2026.06-0.1.0-rc.10\t"};
  script->handshake_reply.env_contract->num_envs = 0;
  auto outcome = driver.run(client.handshake());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->selected_workflow_edition, "2026.06-0.1.0-rc.10");
  // The offered list keeps each edition exactly as the server sent it, untrimmed.
  EXPECT_EQ(outcome->offered_workflow_editions[1], " 2026.06-0.1.0-rc.10\t");
  // A contract of zero lanes gives an outcome num_envs of 1, while the contract itself keeps 0.
  EXPECT_EQ(outcome->num_envs, 1u);
  EXPECT_EQ(outcome->env_contract.num_envs, 0u);
  EXPECT_EQ(script->handshakes.load(), 2);
}

}  // namespace
}  // namespace tovrel::grpc_layer::testing
