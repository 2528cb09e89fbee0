// Test harness around the environment service. Each mode is its own function:
//   serve ADDRESS [--lanes N] [--vector] [--episode-length N] [--step-delay-ms N] [--token TEXT]
//         [--allow-remote-shutdown]
//     serves the scripted test endpoint on ADDRESS ("tcp:HOST:PORT", port 0 for any, or
//     "unix:PATH"), prints "listening on <bound address>" once bound, and serves until
//     SIGINT/SIGTERM or an allowed remote Shutdown.
#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/env/server/server.hpp"
#include "runtime/async/event_loop.hpp"
#include "support/scripted_env_endpoint.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::grpc_layer;

// "unix:" keeps the rest verbatim as the path. TCP splits at the last colon, so the host may
// itself hold colons: "tcp:::1:0" gives host "::1" and port 0. An empty host, as in "tcp::80", is
// passed on unchanged.
std::optional<ListenAddress> parse_address(std::string_view text) {
  if (text.starts_with("unix:")) return ListenAddress::unix_path(std::string(text.substr(5)));
  if (!text.starts_with("tcp:")) return std::nullopt;
  const auto rest = text.substr(4);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  const auto digits = rest.substr(colon + 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return ListenAddress::tcp(std::string(rest.substr(0, colon)), static_cast<std::uint16_t>(port));
}

// Decimal digits only, covering the whole text, and no more than UINT32_MAX. A sign, spaces or
// trailing characters make it fail.
std::optional<std::uint32_t> parse_count(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Exit code 2 marks a usage error, which sets it apart from the 1 used for bind and serve
// failures.
int usage(std::string_view problem) {
  std::cerr << "env_harness: " << problem << "\n"
            << "usage: env_harness serve ADDRESS [--lanes N] [--vector] [--episode-length N] [--step-delay-ms N]"
               " [--token TEXT] [--allow-remote-shutdown]\n";
  return 2;
}

int run_serve(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage("serve needs an address");
  auto address = parse_address(args[0]);
  if (!address) return usage("address must be tcp:HOST:PORT or unix:PATH");
  testing::ScriptedEnvEndpoint::Options endpoint_options;
  EnvServerOptions server_options;
  std::uint32_t step_delay_ms = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto flag = args[i];
    // Consuming a value advances i past it, so the loop does not read it again as a flag. A flag
    // given twice keeps its last value.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (flag == "--vector") {
      endpoint_options.supports_subset = false;
    } else if (flag == "--allow-remote-shutdown") {
      server_options.allow_remote_shutdown = true;
    } else if (flag == "--token") {
      auto text = value();
      if (!text) return usage("--token needs a value");
      server_options.token = AccessToken(std::string(*text));
    } else if (flag == "--lanes" || flag == "--episode-length" || flag == "--step-delay-ms") {
      auto text = value();
      auto count = text ? parse_count(*text) : std::nullopt;
      if (!count) return usage(std::string(flag) + " needs a whole number");
      if (flag == "--lanes") endpoint_options.num_envs = *count;
      if (flag == "--episode-length") endpoint_options.episode_length = *count;
      if (flag == "--step-delay-ms") step_delay_ms = *count;
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }

  auto listener = bind_listener(*address);
  if (!listener) {
    std::cerr << "env_harness: " << listener.error().message << "\n";
    return 1;
  }
  auto bound = listener->bound_address();
  auto endpoint = std::make_shared<testing::ScriptedEnvEndpoint>(endpoint_options);
  // Delays are set per lane only when a nonzero --step-delay-ms was given, for lanes 0 to
  // num_envs-1.
  for (std::uint32_t lane = 0; lane < endpoint_options.num_envs && step_delay_ms > 0; ++lane) {
    endpoint->set_lane_delay(lane, std::chrono::milliseconds(step_delay_ms));
  }
  auto server = std::make_shared<EnvServer>(endpoint, server_options);

  async::EventLoop loop({.name = "env-harness", .threads = 2});
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([signal = server_options.shutdown](const std::error_code& error, int) {
    if (!error) signal.trigger("signal");
  });
  // Printed only after binding, so port 0 reports the real port. std::endl flushes, so a process
  // reading stdout sees the line at once.
  std::cout << "listening on " << (bound ? bound->to_string() : std::string("?")) << std::endl;
  auto serving = serve_env_server(std::move(*listener), server, std::chrono::seconds(5));
  // get() blocks the main thread on the future while the loop's two threads run the server, until
  // serving ends on a signal or an allowed remote Shutdown.
  auto served = asio::co_spawn(loop.executor(), std::move(serving), asio::use_future).get();
  signals.cancel();
  // The endpoint is closed even when serving failed, and that close is awaited before the serve
  // error is reported.
  auto closing = endpoint->close();
  (void)asio::co_spawn(loop.executor(), std::move(closing), asio::use_future).get();
  if (!served) {
    std::cerr << "env_harness: " << served.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

namespace tovrel::tools {
int run_probe(const std::vector<std::string_view>& args);  // env_harness_client.cpp
int run_drive(const std::vector<std::string_view>& args);
}  // namespace tovrel::tools

int main(int argc, char** argv) {
  // The mode word is taken off, and only the remaining arguments reach the mode's function.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no mode given");
  const auto mode = args.front();
  args.erase(args.begin());
  if (mode == "serve") return run_serve(args);
  if (mode == "probe") return tovrel::tools::run_probe(args);
  if (mode == "drive") return tovrel::tools::run_drive(args);
  return usage("unknown mode " + std::string(mode));
}
