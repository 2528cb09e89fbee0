// An EnvServer over the scripted test endpoint, served by our real gRPC server on loopback
// TCP or a Unix socket, and an `EnvClient` driven from the test thread on a loop of its own.
// Also a scripted stand-in EnvService (on the same server machinery) for replies the real
// server never sends: broken handshakes, wrong arms, unknown ids, a stream that ends.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <set>
#include <vector>

#include "grpc/env/client/env_client.hpp"
#include "grpc/env/server/server.hpp"
#include "grpc/routing_fixture.hpp"
#include "grpc/transport/transport.hpp"
#include "support/scripted_env_endpoint.hpp"

namespace tovrel::grpc_layer::testing {

using tovrel::testing::ScriptedEnvEndpoint;
namespace env = pb::env_v1;

inline std::filesystem::path fresh_socket_path() {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         ("tovrel-env-client-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".sock");
}

enum class Transport { Tcp, Unix };

inline ListenAddress listen_address_for(Transport transport) {
  return transport == Transport::Tcp ? ListenAddress::tcp("127.0.0.1", 0)
                                     : ListenAddress::unix_path(fresh_socket_path().string());
}

// The session endpoint text a client dials for a bound address.
inline std::string endpoint_text(const ListenAddress& address) {
  if (const auto* tcp = std::get_if<TcpListenAddress>(&address.kind)) {
    return "tcp://" + tcp->host + ":" + std::to_string(tcp->port);
  }
  return "unix://" + address.to_string();
}

class ServedEnv {
 public:
  explicit ServedEnv(ScriptedEnvEndpoint::Options options, Transport transport = Transport::Tcp,
                     EnvServerOptions server_options = {})
      : endpoint(std::make_shared<ScriptedEnvEndpoint>(std::move(options))),
        server(std::make_shared<EnvServer>(endpoint, std::move(server_options))),
        served({build_env_service(server)}, listen_address_for(transport)) {}

  // A test's client loop stops right after its client is dropped, before the client's
  // stream can tell the server it is done; cut such sessions off so that stopping is prompt.
  ~ServedEnv() { served.server().cancel_all_calls(); }

  std::string text() const { return endpoint_text(served.address()); }

  std::shared_ptr<ScriptedEnvEndpoint> endpoint;
  std::shared_ptr<EnvServer> server;
  ServedRoutes served;
};

// gRPC can still complete a stream's last callbacks on its own threads after a test has
// dropped its client and its server, and those callbacks post to the client's loop; a
// client's loop must outlive its open streams. The tests' client loops are therefore kept
// running until the process exits instead of being destroyed with their driver.
inline LoopThread& retained_client_loop() {
  static std::mutex mutex;
  static auto* loops = new std::vector<std::unique_ptr<LoopThread>>();  // never destroyed
  std::lock_guard lock(mutex);
  loops->push_back(std::make_unique<LoopThread>());
  return *loops->back();
}

// Runs client coroutines from the test thread.
class ClientDriver {
 public:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop.run(std::move(task));
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(loop.loop(), std::move(task), asio::use_future);
  }

  EnvClient connect(const std::string& text, AccessToken token = {}) {
    auto client = run(EnvClient::connect(text, std::move(token)));
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
  }
  EnvClient connect_handshaken(const std::string& text, AccessToken token = {}) {
    EnvClient client = connect(text, std::move(token));
    auto outcome = run(client.handshake());
    if (!outcome) throw std::runtime_error(outcome.error().to_string());
    return client;
  }

  LoopThread& loop = retained_client_loop();
};

// A stand-in EnvService. `handshake_reply` answers Handshake; `join` gets every Join request
// and may answer with any replies (the call ends when it returns false).
struct ScriptedService {
  env::HandshakeResponse handshake_reply;
  std::function<bool(const env::JoinRequest&, std::vector<env::JoinResponse>& replies)> join;
  std::atomic<int> handshakes{0};
  std::atomic<int> joins{0};

  ServiceRoutes routes() {
    ServiceRoutes service;
    service.name = "tovrel.env.v1.EnvService";
    service.limits = MessageLimits::service();
    service.methods.push_back(MethodRoute{
        service.method_path("Handshake"),
        UnaryHandler([this](CallMetadata, wire::SharedBytes) -> asio::awaitable<UnaryOutcome> {
          ++handshakes;
          co_return UnaryReply{CallMetadata{}, encode_to_byte_buffer(handshake_reply)};
        })});
    service.methods.push_back(MethodRoute{
        service.method_path("Join"), StreamHandler([this](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
          ++joins;
          call->send_initial_metadata(CallMetadata{});
          for (;;) {
            auto item = co_await call->read();
            if (!item || !item->has_value()) co_return;
            auto request = decode_message<env::JoinRequest>(**item);
            if (!request) co_return;
            std::vector<env::JoinResponse> replies;
            const bool keep_going = join(*request, replies);
            for (auto& reply : replies) {
              ::grpc::ByteBuffer body = encode_to_byte_buffer(reply);  // not a temporary in co_await
              if (!co_await call->write(std::move(body))) co_return;
            }
            if (!keep_going) co_return;
          }
        })});
    return service;
  }
};

// A handshake reply the client accepts: a contract with both spaces and this build's edition.
inline env::HandshakeResponse acceptable_handshake_reply() {
  env::HandshakeResponse reply;
  reply.base.emplace();
  reply.base->compatible = true;
  reply.base->supported_workflow_editions = {"2026.06-0.1.0-rc.10"};
  reply.env_contract.emplace();
  reply.env_contract->num_envs = 2;
  reply.env_contract->spec.emplace();
  reply.env_contract->spec->id = "Stand-in-v0";
  reply.env_contract->spec->observation_space.emplace();
  reply.env_contract->spec->action_space.emplace();
  return reply;
}

class ServedScript {
 public:
  explicit ServedScript(std::shared_ptr<ScriptedService> service, Transport transport = Transport::Tcp)
      : script(std::move(service)), served({script->routes()}, listen_address_for(transport)) {}
  ~ServedScript() { served.server().cancel_all_calls(); }  // as ~ServedEnv
  std::string text() const { return endpoint_text(served.address()); }

  std::shared_ptr<ScriptedService> script;
  ServedRoutes served;
};

inline env::StepRequest step_on(std::vector<std::uint32_t> lanes, std::uint64_t timeout_ms = 0) {
  env::StepRequest request;
  request.env_indices = std::move(lanes);
  request.timeout_ms = timeout_ms;
  return request;
}

inline env::ResetRequest reset_on(std::vector<std::uint32_t> lanes = {}) {
  env::ResetRequest request;
  request.env_indices = std::move(lanes);
  return request;
}

}  // namespace tovrel::grpc_layer::testing
