// The parts of the client that need no peer: session endpoint parsing, the status and
// error-reply mapping, and the connection record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <filesystem>
#include <future>
#include <thread>
#include <set>

#include "grpc/client/client.hpp"
#include "grpc/env/client/env_client.hpp"
#include "grpc/env/errors/env_error_mapping.hpp"
#include "grpc/env/stream/join_stream.hpp"

namespace tovrel::grpc_layer {
namespace {

// One accepted endpoint text with its expected results: the URI actually dialled, the address as
// recorded, and a socket path that only unix endpoints carry.
struct ParseCase {
  std::string text;
  std::string dial_uri;
  std::string address;
  std::optional<std::string> socket_path;
};

// Trimming covers ASCII as well as Unicode white space. Bare host:port is taken as tcp and dialled
// over http, and an http address is kept as http. A unix endpoint dials a fixed http URI and
// carries its path separately. IPv6 hosts are kept as given, with or without brackets, and "+0" is
// accepted as a port.
TEST(SessionEndpointParse, AcceptedForms) {
  const ParseCase cases[] = {
      {"  tcp://localhost:50051 \n", "http://localhost:50051", "tcp://localhost:50051", std::nullopt},
      {"localhost:50051", "http://localhost:50051", "tcp://localhost:50051", std::nullopt},
      {"http://127.0.0.1:50051", "http://127.0.0.1:50051", "http://127.0.0.1:50051", std::nullopt},
      {"unix:///tmp/env.sock", "http://[::]:50051", "unix:///tmp/env.sock", "/tmp/env.sock"},
      {"tcp://[::1]:50051", "http://[::1]:50051", "tcp://[::1]:50051", std::nullopt},
      {"tcp://::1:50051", "http://::1:50051", "tcp://::1:50051", std::nullopt},
      {"tcp://host:+0", "http://host:+0", "tcp://host:+0", std::nullopt},
      {"\u3000host:1\u00a0", "http://host:1", "tcp://host:1", std::nullopt},  // Unicode white space
  };
  for (const auto& c : cases) {
    auto target = parse_session_endpoint(c.text);
    ASSERT_TRUE(target) << c.text << ": " << target.error().to_string();
    EXPECT_EQ(target->dial_uri, c.dial_uri) << c.text;
    EXPECT_EQ(target->address, c.address) << c.text;
    EXPECT_EQ(target->socket_path, c.socket_path) << c.text;
  }
}

// The working directory is changed to /tmp and restored before any assertion, so an assertion that
// returns early cannot leave the process in /tmp.
TEST(SessionEndpointParse, RelativeSocketPathJoinsTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path("/tmp");
  auto target = parse_session_endpoint("unix://env.sock");
  auto dotted = parse_session_endpoint("unix://./a/../env.sock");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->socket_path, "/tmp/env.sock");
  EXPECT_EQ(target->address, "unix:///tmp/env.sock");
  EXPECT_EQ(target->endpoint().to_text(), "unix:///tmp/env.sock");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->socket_path, "/tmp/./a/../env.sock");  // not normalised
}

// Each refusal is a transport InvalidAddress error. Ports above 65535 overflow, and a leading
// minus counts as a bad digit. Scheme matching is case-sensitive. Everything after the last colon
// is taken as the port, so a URL path or the single-slash "unix:/tmp/x" fails as a bad port.
TEST(SessionEndpointParse, RefusedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "empty address"},
      {"unix://", "unix socket path cannot be empty"},
      {"tcp://", "missing port in tcp session endpoint ''"},
      {"tcp://:50051", "missing host in tcp session endpoint ':50051'"},
      {"tcp://host", "missing port in tcp session endpoint 'host'"},
      {"tcp://host:", "invalid tcp port '': cannot parse integer from empty string"},
      {"tcp://host:65536", "invalid tcp port '65536': number too large to fit in target type"},
      {"tcp://host:99999999999999999999", "invalid tcp port '99999999999999999999': number too large to fit in target type"},
      {"tcp://host:-1", "invalid tcp port '-1': invalid digit found in string"},
      {"tcp://host:+", "invalid tcp port '+': invalid digit found in string"},
      {"https://host:443", "https:// is reserved for control-plane URLs, not session links"},
      {"grpc://host:1", "unsupported address scheme 'grpc'"},
      {"TCP://host:1", "unsupported address scheme 'TCP'"},
      {"://host:1", "unsupported address scheme ''"},
      {"http://host:50051/path", "invalid tcp port '50051/path': invalid digit found in string"},
      {"unix:/tmp/x", "invalid tcp port '/tmp/x': invalid digit found in string"},
  };
  for (const auto& [text, message] : cases) {
    auto target = parse_session_endpoint(text);
    ASSERT_FALSE(target) << text;
    ASSERT_NE(target.error().transport(), nullptr);
    EXPECT_EQ(target.error().transport()->kind(), TransportError::Kind::InvalidAddress);
    EXPECT_EQ(target.error().to_string(), "transport error: invalid address: " + message) << text;
  }
}

// Unavailable, ResourceExhausted and Aborted all render as "server unavailable". Cancelled gets
// its own kind with just the message. All other codes, even Ok, render as a plain grpc status.
TEST(StatusMapping, EveryCodeHasItsKind) {
  struct Case {
    StatusCode code;
    std::string message;
    std::string rendered;
  };
  const Case cases[] = {
      {StatusCode::FailedPrecondition, "env session already active",
       "transport error: grpc status FailedPrecondition: env session already active"},
      {StatusCode::Unauthenticated, "invalid env token", "transport error: grpc status Unauthenticated: invalid env token"},
      {StatusCode::Unavailable, "connection refused", "transport error: server unavailable: connection refused"},
      {StatusCode::ResourceExhausted, "x", "transport error: server unavailable: x"},
      {StatusCode::Aborted, "y", "transport error: server unavailable: y"},
      {StatusCode::Cancelled, "", "cancelled: "},
      {StatusCode::Ok, "odd", "transport error: grpc status Ok: odd"},
      {StatusCode::DeadlineExceeded, "late", "transport error: grpc status DeadlineExceeded: late"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GrpcError::from_status(c.code, c.message).to_string(), c.rendered);
  }
  // A gRPC deadline stays a transport error, not an environment Timeout.
  EXPECT_EQ(GrpcError::from_status(StatusCode::DeadlineExceeded, "late").kind(), GrpcError::Kind::Transport);
}

// Wire values 6 and 9, and out-of-range values such as 0, -1 and 14, all map to Unspecified.
TEST(ErrorReplyMapping, CodesFlagsAndDebugInformation) {
  const std::pair<int, EnvErrorCode> codes[] = {
      {1, EnvErrorCode::Timeout},     {2, EnvErrorCode::InvalidAction}, {3, EnvErrorCode::NotReady},
      {4, EnvErrorCode::Busy},        {5, EnvErrorCode::Unsupported},   {6, EnvErrorCode::Unspecified},
      {9, EnvErrorCode::Unspecified}, {10, EnvErrorCode::Internal},     {11, EnvErrorCode::Crashed},
      {12, EnvErrorCode::Cancelled},  {13, EnvErrorCode::Closed},       {0, EnvErrorCode::Unspecified},
      {-1, EnvErrorCode::Unspecified}, {14, EnvErrorCode::Unspecified},
  };
  for (auto [wire, code] : codes) {
    pb::env_v1::EnvError error;
    // Out-of-range integers are cast straight into the wire enum, so the mapping must handle
    // values no enumerator names.
    error.code = static_cast<pb::env_v1::EnvErrorCode>(wire);
    error.message = "m";
    EXPECT_EQ(env_failure_from_env_error(error).code, code) << wire;
  }

  pb::env_v1::EnvError crashed;
  crashed.code = pb::env_v1::EnvErrorCode::ENV_ERROR_CODE_CRASHED;
  crashed.message = "lane died";
  crashed.is_recoverable = true;  // kept as sent, not derived from the code
  crashed.interrupted_episodes.emplace_back();
  auto failure = env_failure_from_env_error(crashed);
  EXPECT_TRUE(failure.is_recoverable);
  // debug_info stays empty when the reply set none.
  EXPECT_EQ(failure.debug_info, std::nullopt);
  EXPECT_EQ(GrpcError(failure).to_string(), "environment error: [Crashed] lane died");

  crashed.debug_info = "  trace\n";
  // Debug text is kept verbatim, including its surrounding white space.
  EXPECT_EQ(env_failure_from_env_error(crashed).debug_info, "  trace\n");
}

// A fresh record starts Connected, with no stream, and issues ids counting from grpc-req-1.
TEST(EnvConnectionRecord, StatesIdsAndStreamSlot) {
  EnvConnection connection;
  EXPECT_EQ(connection.state(), ConnectionState::Connected);
  EXPECT_EQ(connection.next_request_id(), "grpc-req-1");
  EXPECT_EQ(connection.next_request_id(), "grpc-req-2");
  EXPECT_FALSE(connection.current_stream());

  // A stream to nowhere: the slot only stores and releases it.
  auto channel = ::grpc::CreateChannel("unix:/nonexistent/tovrel-offline.sock", ::grpc::InsecureChannelCredentials());
  // The promise is shared into the end callback, so the stream's final status can still be read
  // after every handle is gone.
  auto ended = std::make_shared<std::promise<::grpc::Status>>();
  auto ending = ended->get_future();
  auto stream = JoinStreamHandle::open(
      channel, std::string(env_join_method), {}, MessageLimits::service(),
      [ended](const ::grpc::Status& status, bool, const EnvPendingRequests&) -> std::optional<GrpcError> {
        ended->set_value(status);
        return std::nullopt;
      });
  ASSERT_TRUE(stream);
  // A weak_ptr observes the stream core without keeping it alive, so expiry shows that the slot
  // held the last owner.
  std::weak_ptr<ClientStreamCore> watched = stream->stream();
  connection.replace_stream(std::move(*stream));
  EXPECT_TRUE(connection.current_stream());
  connection.replace_stream(std::nullopt);
  // The slot held the last handle: emptying it releases the stream, which still reports its end.
  EXPECT_TRUE(watched.expired());
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Nothing listens at that socket path, so the stream ends UNAVAILABLE.
  EXPECT_EQ(ending.get().error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(connection.next_request_id(), "grpc-req-3");  // a new stream does not reset ids

  // A state value outside the enumerators reads back as Closed.
  connection.set_state(static_cast<ConnectionState>(7));
  EXPECT_EQ(connection.state(), ConnectionState::Closed);
}

// Each thread writes only its own vector, so next_request_id is the only shared call. 4000
// distinct ids from 4000 calls shows none was repeated, and grpc-req-4000 shows the count reached
// 4000.
TEST(EnvConnectionRecord, IdsStayUniqueUnderConcurrentCalls) {
  EnvConnection connection;
  std::vector<std::vector<std::string>> taken(4);
  std::vector<std::thread> threads;
  for (auto& ids : taken) {
    threads.emplace_back([&connection, &ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(connection.next_request_id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_TRUE(all.contains("grpc-req-4000"));
}

// Contract checks report the first missing piece only, in the order spec, observation_space,
// action_space, as each test step fills one more field. The edition error lists the offered
// editions untrimmed.
TEST(HandshakeChecks, ContractEditionAndRemoteSpec) {
  pb::core_v1::EnvContract contract;
  EXPECT_EQ(check_env_contract(contract).error().to_string(), "protocol error: handshake failed: env_contract missing spec");
  contract.spec.emplace();
  EXPECT_EQ(check_env_contract(contract).error().to_string(),
            "protocol error: handshake failed: env_contract missing observation_space");
  contract.spec->observation_space.emplace();
  EXPECT_EQ(check_env_contract(contract).error().to_string(),
            "protocol error: handshake failed: env_contract missing action_space");

  const std::vector<std::string> offered = {"2025.01", " other "};
  EXPECT_EQ(require_mutual_workflow_edition(std::nullopt, offered).error().to_string(),
            "protocol error: handshake failed: no mutual workflow edition with the env: env offered [2025.01,  other ], "
            "this runtime supports [2026.06-0.1.0-rc.10]");
  // When a mutual edition is given, it is returned unchanged.
  EXPECT_EQ(*require_mutual_workflow_edition("2026.06-0.1.0-rc.10", offered), "2026.06-0.1.0-rc.10");

  EnvContract internal;
  EXPECT_EQ(check_remote_env_spec(internal).error().to_string(),
            "internal error: remote env contract missing observation_space");
  internal.observation_space = *SpaceSpec::discrete(2, 0, DType::Int64);
  EXPECT_EQ(check_remote_env_spec(internal).error().to_string(), "internal error: remote env contract missing action_space");
}

TEST(JoinRequestKind, NamesEveryArm) {
  pb::env_v1::JoinRequest request;
  // A request with no arm set is named "empty".
  EXPECT_EQ(join_request_kind_name(request), "empty");
  request.kind = pb::env_v1::ConfigureEnvRequest{};
  EXPECT_EQ(join_request_kind_name(request), "configure");
  request.kind = pb::env_v1::CloseEnvsRequest{};
  EXPECT_EQ(join_request_kind_name(request), "close");
}

}  // namespace
}  // namespace tovrel::grpc_layer
