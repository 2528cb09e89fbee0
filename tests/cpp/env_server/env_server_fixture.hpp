// An EnvServer over the scripted endpoint, served by our real gRPC server on loopback TCP or
// a Unix socket, and a Join client on the client stream core driven from a test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "grpc/env/server/server.hpp"
#include "grpc/routing_fixture.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "support/blocking_client_stream.hpp"
#include "support/scripted_env_endpoint.hpp"

namespace tovrel::grpc_layer::testing {

using tovrel::testing::ScriptedEnvEndpoint;
using namespace pb::env_v1;

// Each call returns a new socket path in the temp directory, built from the process id and a
// process-wide counter that starts at 1, so separate test processes and successive harnesses in
// one process never share a path.
inline ListenAddress fresh_unix_address() {
  static std::atomic<int> counter{0};
  auto path = std::filesystem::temp_directory_path() /
              ("tovrel-env-server-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".sock");
  return ListenAddress::unix_path(path.string());
}

// The call starts without waiting for the server: a refused Join is a status on the first read.
class JoinClient {
 public:
  using Read = std::optional<std::expected<JoinResponse, ::grpc::Status>>;

  explicit JoinClient(std::unique_ptr<tovrel::testing::BlockingClientStream> stream) : stream_(std::move(stream)) {}

  static std::expected<JoinClient, ::grpc::Status> open(std::shared_ptr<::grpc::Channel> channel,
                                                         CallMetadata metadata = {}) {
    // An error here means the call could not be started at all; a server refusal only shows up
    // later, as the status of the first read.
    auto stream = tovrel::testing::BlockingClientStream::open(std::move(channel), "/tovrel.env.v1.EnvService/Join",
                                                              metadata);
    if (!stream) return std::unexpected(stream.error());
    return JoinClient(std::move(*stream));
  }

  void send(const JoinRequest& request) { send_bytes(encode_to_byte_buffer(request)); }
  // A send that may find the stream already ended by the server.
  bool try_send(const JoinRequest& request) { return stream_->write(encode_to_byte_buffer(request)).has_value(); }
  // Takes a raw body so tests can send bytes that are not a valid JoinRequest; a failed write
  // records a fatal failure, which returns from this helper only, not from the calling test.
  void send_bytes(::grpc::ByteBuffer body) {
    auto written = stream_->write(std::move(body));
    ASSERT_TRUE(written) << written.error().error_message();
  }
  // Three outcomes: nullopt when the server ended the stream cleanly, the server's status when it
  // ended the call with one, and otherwise the decoded reply; a body that fails to decode is also
  // returned as an error status.
  Read read() {
    auto outcome = stream_->read();
    if (!outcome) return std::nullopt;
    if (!outcome->has_value()) return std::unexpected(outcome->error());
    auto response = decode_message<JoinResponse>(**outcome);
    if (!response) return std::unexpected(response.error());
    return std::move(*response);
  }
  // The next reply, which must be there.
  JoinResponse reply() {
    auto next = read();
    if (!next || !next->has_value()) {
      // Returns a default JoinResponse so the caller goes on with an empty request_id and kind
      // instead of crashing.
      ADD_FAILURE() << "no reply: " << (next ? next->error().error_message() : "stream ended");
      return {};
    }
    return std::move(**next);
  }
  JoinResponse round_trip(const JoinRequest& request) {
    send(request);
    return reply();
  }
  // The server has taken this session: a configure request (which no endpoint sees) is answered.
  bool admitted() {
    // The configure carries an empty edition, which the server answers with a
    // ConfigureEnvResponse. The result is false if the write fails, the stream ends, the server
    // sends a status, or the reply is of another kind.
    JoinRequest configure;
    configure.request_id = "admitted?";
    configure.kind = ConfigureEnvRequest{};
    if (!try_send(configure)) return false;
    auto next = read();
    return next && next->has_value() && std::holds_alternative<ConfigureEnvResponse>((*next)->kind);
  }
  // How a refused call ended: the status of its first read (OK if it was answered or ended cleanly).
  ::grpc::Status refusal() {
    auto next = read();
    // Only a status-bearing end counts as a refusal: a clean end of stream or any reply yields OK.
    return next && !next->has_value() ? next->error() : ::grpc::Status::OK;
  }
  void writes_done() { stream_->writes_done(); }
  void cancel() { stream_->cancel(); }

 private:
  std::unique_ptr<tovrel::testing::BlockingClientStream> stream_;
};

inline JoinRequest request(std::string id, decltype(JoinRequest::kind) kind) {
  JoinRequest message;
  message.request_id = std::move(id);
  message.kind = std::move(kind);
  return message;
}
inline JoinRequest step_request(std::string id, std::vector<std::uint32_t> lanes = {}, std::uint64_t timeout_ms = 0,
                                std::vector<std::string> episode_ids = {}) {
  StepRequest step;
  step.env_indices = std::move(lanes);
  step.timeout_ms = timeout_ms;
  step.episode_ids = std::move(episode_ids);
  return request(std::move(id), std::move(step));
}
inline JoinRequest reset_request(std::string id, std::vector<std::uint32_t> lanes = {},
                                 std::vector<std::int64_t> seeds = {}, std::vector<std::string> episode_ids = {}) {
  ResetRequest reset;
  reset.env_indices = std::move(lanes);
  reset.seeds = std::move(seeds);
  reset.episode_ids = std::move(episode_ids);
  return request(std::move(id), std::move(reset));
}

// Null unless the reply is an EnvError; the pointer is only valid while the response it points
// into is alive.
inline const EnvError* error_of(const JoinResponse& response) { return std::get_if<EnvError>(&response.kind); }

class EnvServerHarness {
 public:
  // Members are built in declaration order, so `signal` is copied from server_options before the
  // options are moved into the server; moving `signal` below `server` would copy a moved-from
  // value. The default TCP address uses port 0, so the OS picks a free port.
  EnvServerHarness(ScriptedEnvEndpoint::Options endpoint_options, EnvServerOptions server_options = {},
                   ListenAddress address = ListenAddress::tcp("127.0.0.1", 0))
      : endpoint(std::make_shared<ScriptedEnvEndpoint>(std::move(endpoint_options))),
        signal(server_options.shutdown),
        server(std::make_shared<EnvServer>(endpoint, std::move(server_options))),
        served({build_env_service(server)}, std::move(address)),
        channel(served.channel()) {}

  std::expected<JoinClient, ::grpc::Status> join(CallMetadata metadata = {}) {
    return JoinClient::open(channel, std::move(metadata));
  }

  template <typename Response, typename Request>
  std::expected<Response, ::grpc::Status> unary(std::string_view method, const Request& message,
                                                CallMetadata metadata = {}) {
    // Blocks the test thread until the call finishes on the client loop; a transport failure and a
    // reply that fails to decode both come back as a status.
    auto reply = client.run(unary_call(channel, "/tovrel.env.v1.EnvService/" + std::string(method),
                                       std::move(metadata), encode_to_byte_buffer(message)));
    if (!reply) return std::unexpected(reply.error());
    auto decoded = decode_message<Response>(reply->message);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(*decoded);
  }

  std::shared_ptr<ScriptedEnvEndpoint> endpoint;
  ShutdownSignal signal;
  std::shared_ptr<EnvServer> server;
  ServedRoutes served;
  std::shared_ptr<::grpc::Channel> channel;
  // Declared last, so this loop is destroyed first, before the channel and the served routes; only
  // unary() runs calls on it.
  LoopThread client;
};

}  // namespace tovrel::grpc_layer::testing
