// The client modes of tools/env_harness:
//   probe ENDPOINT
//     connects and handshakes without a token (the readiness probe); prints
//     "ready lanes=<n> edition=<edition>" and exits 0, or the error and exits 1.
//   drive ENDPOINT [--steps N] [--token TEXT]
//     handshakes, resets every lane, runs N steps naming every lane and closes; prints one
//     line per phase and the episodes that close returned. Exits 1 on the first failure.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/env/client/env_client.hpp"
#include "runtime/async/event_loop.hpp"

namespace tovrel::tools {

using namespace tovrel::grpc_layer;

namespace {

int fail(const GrpcError& error) {
  std::cerr << "env_harness: " << error.to_string() << "\n";
  return 1;
}

template <typename T>
T run_on(async::EventLoop& loop, asio::awaitable<T> task) {
  return asio::co_spawn(loop.executor(), std::move(task), asio::use_future).get();
}

}  // namespace

int run_probe(const std::vector<std::string_view>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: env_harness probe ENDPOINT\n";
    return 2;
  }
  async::EventLoop loop({.name = "env-probe"});
  auto probed = run_on(loop, EnvClient::connect_and_handshake(std::string(args[0])));
  if (!probed) return fail(probed.error());
  std::cout << "ready lanes=" << probed->second.num_envs << " edition=" << probed->second.selected_workflow_edition
            << std::endl;
  return 0;
}

int run_drive(const std::vector<std::string_view>& args) {
  if (args.empty()) {
    std::cerr << "usage: env_harness drive ENDPOINT [--steps N] [--token TEXT]\n";
    return 2;
  }
  std::uint32_t steps = 10;
  AccessToken token;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--steps") {
      auto [end, error] = std::from_chars(args[i + 1].data(), args[i + 1].data() + args[i + 1].size(), steps);
      if (error != std::errc() || end != args[i + 1].data() + args[i + 1].size()) {
        std::cerr << "env_harness: --steps needs a count\n";
        return 2;
      }
    } else if (args[i] == "--token") {
      token = AccessToken(std::string(args[i + 1]));
    } else {
      std::cerr << "env_harness: unknown option " << args[i] << "\n";
      return 2;
    }
  }
  async::EventLoop loop({.name = "env-drive"});
  auto client = run_on(loop, EnvClient::connect(std::string(args[0]), std::move(token)));
  if (!client) return fail(client.error());
  auto outcome = run_on(loop, client->handshake());
  if (!outcome) return fail(outcome.error());
  std::cout << "handshake lanes=" << outcome->num_envs << "\n";
  auto reset = run_on(loop, client->reset(pb::env_v1::ResetRequest{}));
  if (!reset) return fail(reset.error());
  std::cout << "reset\n";
  for (std::uint32_t step = 0; step < steps; ++step) {
    auto stepped = run_on(loop, client->step(pb::env_v1::StepRequest{}));
    if (!stepped) return fail(stepped.error());
  }
  std::cout << "steps " << steps << "\n";
  auto closed = run_on(loop, client->close_envs());
  if (!closed) return fail(closed.error());
  std::cout << "closed episodes=" << closed->reply.size() << std::endl;
  return 0;
}

}  // namespace tovrel::tools
