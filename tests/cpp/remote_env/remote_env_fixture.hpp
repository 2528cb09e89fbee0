// The walker test environment served by the real EnvService, over a lane endpoint (one
// scalar walker per lane thread) or a vector endpoint, on loopback TCP or a Unix socket, and
// a client loop that drives `RemoteEnv` and `LocalEnvSide` from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/env/client/client.hpp"
#include "env_client/env_client_fixture.hpp"
#include "lanes/counting_env.hpp"

namespace tovrel::core::testing {

using grpc_layer::SessionEndpoint;
using grpc_layer::testing::LoopThread;
using grpc_layer::testing::ServedRoutes;
using grpc_layer::testing::Transport;
using tovrel::testing::CountingControl;

inline SessionEndpoint session_endpoint(const grpc_layer::ListenAddress& address) {
  if (const auto* tcp = std::get_if<grpc_layer::TcpListenAddress>(&address.kind)) {
    return SessionEndpoint::uri("tcp://" + tcp->host + ":" + std::to_string(tcp->port));
  }
  return SessionEndpoint::unix_socket(address.to_string());
}

enum class Endpoint { Lanes, Vector };

class ServedWalkers {
 public:
  ServedWalkers(Endpoint kind, std::uint32_t lanes, AutoresetMode mode, Transport transport = Transport::Unix,
                grpc_layer::EnvServerOptions options = {}) {
    if (kind == Endpoint::Lanes) {
      std::vector<std::unique_ptr<ScalarEnv>> environments;
      for (std::uint32_t lane = 0; lane < lanes; ++lane) {
        controls.push_back(std::make_shared<CountingControl>());
        environments.push_back(std::make_unique<tovrel::testing::CountingEnv>(mode, controls.back()));
      }
      auto created = LaneEnv::create(std::move(environments));
      if (!created) throw std::runtime_error(created.error().to_string());
      (*created)->attach_checker(std::make_shared<const ConformanceChecker>(ValidationPolicy::Warn));
      endpoint = *created;
    } else {
      controls.push_back(std::make_shared<CountingControl>());
      endpoint = std::make_shared<VectorEndpoint>(
          std::make_unique<tovrel::testing::CountingVectorEnv>(lanes, mode, controls.back()),
          std::make_shared<const ConformanceChecker>(ValidationPolicy::Warn));
    }
    server = std::make_shared<grpc_layer::EnvServer>(endpoint, std::move(options));
    served = std::make_unique<ServedRoutes>(std::vector<grpc_layer::ServiceRoutes>{build_env_service(server)},
                                            grpc_layer::testing::listen_address_for(transport));
  }

  // A step the client gave up on (its time-out, a cancelled run) may still run on a lane, and
  // answers into the server's loop once it returns. The close queues behind it on every lane,
  // so once it has completed nothing is left to answer into the loop that goes next; the close
  // itself is awaited on the loop that stays until exit, which the lane lets go of last.
  ~ServedWalkers() {
    if (!served || !endpoint) return;
    auto closing = asio::co_spawn(grpc_layer::testing::retained_client_loop().loop(), endpoint->close(),
                                  asio::use_future);
    if (closing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the served walkers did not close within 60 s";
    }
  }
  ServedWalkers(const ServedWalkers&) = delete;
  ServedWalkers& operator=(const ServedWalkers&) = delete;

  SessionEndpoint where() const { return session_endpoint(served->address()); }

  std::vector<std::shared_ptr<CountingControl>> controls;
  std::shared_ptr<const grpc_layer::EnvEndpoint> endpoint;
  std::shared_ptr<grpc_layer::EnvServer> server;
  std::unique_ptr<ServedRoutes> served;
};

class RemoteEnvTest : public ::testing::Test {
 protected:
  RemoteEnv connect(const SessionEndpoint& endpoint) {
    auto remote = loop.run(RemoteEnv::connect(endpoint));
    if (!remote) throw std::runtime_error(remote.error().to_string());
    return std::move(*remote);
  }

  // Kept until exit, as every test client loop is: gRPC may still run a stream's last
  // callbacks after the test ends.
  LoopThread& loop = grpc_layer::testing::retained_client_loop();
};

inline std::vector<ValueTree> walker_actions(std::size_t lanes, float action) {
  std::vector<ValueTree> actions;
  for (std::size_t lane = 0; lane < lanes; ++lane) actions.push_back(tovrel::testing::float_box({action}));
  return actions;
}

inline std::uint64_t requests_sent(const RemoteEnv& remote) {
  return remote.client().connection()->issued_request_ids();
}

}  // namespace tovrel::core::testing
