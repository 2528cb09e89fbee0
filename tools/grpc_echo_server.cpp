// A test and benchmark peer: serves echo routes of EnvService and ModelService (and,
// with --mount health, the health service) through the real routing, size checks and
// listener, on any mix of a TCP address, a Unix socket path and an abstract name.
//
//   tovrel_grpc_echo_server [--tcp HOST:PORT] [--unix PATH] [--abstract NAME]
//                           [--mount env,model,health] [--token TOKEN]
//
// Prints one JSON line with the bound addresses once every listener is bound, then serves
// until SIGINT/SIGTERM or a Shutdown call. Handshake echoes its request, Join echoes every
// message until the client half-closes, Shutdown echoes and stops the server.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/health/health_service.hpp"
#include "grpc/server/grpc_server.hpp"
#include "grpc/transport/byte_buffer_bridge.hpp"

using namespace tovrel::grpc_layer;

namespace {

// Filled by parse_options; the three flags choose which services every listener mounts, and an
// empty token turns the authorization check off.
struct Options {
  std::vector<ListenAddress> addresses;
  bool env = false;
  bool model = false;
  bool health = false;
  std::string token;
};

// Every flag must be followed by a value, so a trailing flag without one fails parsing; parsing
// also fails unless at least one address was given.
bool parse_options(int argc, char** argv, Options& options) {
  std::string mount = "env,model";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--tcp") {
      // Splitting at the last colon lets the host itself contain colons, e.g. "::1:50051" becomes
      // host "::1" and port "50051".
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      options.addresses.push_back(
          ListenAddress::tcp(value.substr(0, colon), static_cast<std::uint16_t>(std::stoul(value.substr(colon + 1)))));
    } else if (flag == "--unix") {
      options.addresses.push_back(ListenAddress::unix_path(value));
    } else if (flag == "--abstract") {
      options.addresses.push_back(ListenAddress::abstract_name(value));
    } else if (flag == "--mount") {
      mount = value;
    } else if (flag == "--token") {
      options.token = value;
    } else {
      return false;
    }
  }
  // The mount list is matched by substring, so "--mount health" mounts only the health service and
  // leaves env and model off.
  options.env = mount.find("env") != std::string::npos;
  options.model = mount.find("model") != std::string::npos;
  options.health = mount.find("health") != std::string::npos;
  return !options.addresses.empty();
}

// Constant time over the configured token's length, so timing does not reveal a prefix.
bool token_accepted(const std::string& expected, const CallMetadata& metadata) {
  // With no configured token, every call is accepted.
  if (expected.empty()) return true;
  const auto presented = metadata.find("authorization");
  // A length mismatch rejects at once; otherwise the loop always runs over the full expected
  // length.
  if (!presented || presented->size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differences are OR-accumulated instead of returning at the first mismatch, so the loop does
    // not exit early.
    difference |= static_cast<unsigned char>((*presented)[i] ^ expected[i]);
  }
  return difference == 0;
}

::grpc::Status unauthenticated() { return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid token"); }

// The token is copied into each handler so the routes do not refer to options; stop is held by
// reference and must outlive the server, which holds because it is a local of main.
ServiceRoutes echo_service(std::string name, const Options& options, asio::steady_timer& stop) {
  ServiceRoutes routes;
  routes.name = std::move(name);
  routes.limits = MessageLimits::service();
  const std::string token = options.token;
  auto echo = [token](CallMetadata metadata, tovrel::wire::SharedBytes body) -> asio::awaitable<UnaryOutcome> {
    // The reply carries an x-echo-method header and the request body unchanged.
    if (!token_accepted(token, metadata)) co_return std::unexpected(unauthenticated());
    CallMetadata reply;
    reply.add("x-echo-method", "unary");
    co_return UnaryReply{std::move(reply), to_byte_buffer(std::move(body))};
  };
  routes.methods.push_back(MethodRoute{routes.method_path("Handshake"), UnaryHandler(echo)});
  // Shutdown reuses echo, including its token check, so a rejected call returns the error without
  // stopping anything.
  routes.methods.push_back(MethodRoute{
      routes.method_path("Shutdown"),
      UnaryHandler([echo, &stop](CallMetadata metadata, tovrel::wire::SharedBytes body) -> asio::awaitable<UnaryOutcome> {
        // Started outside the co_await: g++ 12 may destroy its argument temporaries twice.
        auto pending = echo(std::move(metadata), std::move(body));
        auto outcome = co_await std::move(pending);
        // All servers wait on this one timer, so a single successful Shutdown ends serving on
        // every listener.
        if (outcome) stop.cancel();
        co_return outcome;
      })});
  routes.methods.push_back(MethodRoute{
      routes.method_path("Join"),
      StreamHandler([token](std::shared_ptr<ServerCall> call) -> asio::awaitable<void> {
        if (!token_accepted(token, call->metadata())) {
          call->finish(unauthenticated());
          co_return;
        }
        // Empty initial metadata is sent before the first read.
        call->send_initial_metadata({});
        for (;;) {
          auto message = co_await call->read();
          // A failed read or an empty optional, which marks the client's half-close, ends the
          // handler.
          if (!message || !message->has_value()) co_return;
          // Each message is written back before the next read, so at most one write is
          // outstanding.
          auto writing = call->write(to_byte_buffer(std::move(**message)));
          if (!co_await std::move(writing)) co_return;
        }
      })});
  return routes;
}

asio::awaitable<void> wait_for_stop(asio::steady_timer& stop) {
  std::error_code ignored;
  // redirect_error absorbs the operation_aborted error that cancel produces, so the wait returns
  // normally instead of throwing.
  co_await stop.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--tcp HOST:PORT] [--unix PATH] [--abstract NAME] [--mount env,model,health] "
                 "[--token TOKEN]\n",
                 argv[0]);
    return 2;
  }
  asio::io_context loop;
  // A deadline of time_point::max never expires on its own; only cancel ends the waits on it.
  asio::steady_timer stop(loop, asio::steady_timer::time_point::max());
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  // Either signal cancels stop; the handler also runs when signals is cancelled below, which
  // cancels stop again.
  signals.async_wait([&stop](const std::error_code&, int) { stop.cancel(); });

  // One health service is shared, and its routes are copied into each listener's service list.
  auto health = build_health_service();
  std::vector<std::unique_ptr<GrpcServer>> servers;
  std::string bound = "{";
  // For each address: bind, build a fresh service list, record the bound address, start a server;
  // any bind or start failure exits 1 before the JSON line is printed.
  for (const auto& address : options.addresses) {
    auto listener = bind_listener(address);
    if (!listener) {
      std::fprintf(stderr, "bind %s: %s\n", address.to_string().c_str(), listener.error().message.c_str());
      return 1;
    }
    const auto where = listener->bound_address();
    std::vector<ServiceRoutes> services;
    if (options.health) services.push_back(health->routes());
    if (options.env) services.push_back(echo_service("tovrel.env.v1.EnvService", options, stop));
    if (options.model) services.push_back(echo_service("tovrel.model.v1.ModelService", options, stop));
    const char* kind = std::holds_alternative<TcpListenAddress>(address.kind)    ? "tcp"
                       : std::holds_alternative<UnixListenAddress>(address.kind) ? "unix"
                                                                                 : "abstract";
    bound += (bound.size() > 1 ? ", \"" : "\"") + std::string(kind) + "\": \"" + where->to_string() + "\"";
    auto server = GrpcServer::start(std::move(*listener), std::move(services), loop.get_executor());
    if (!server) {
      std::fprintf(stderr, "start: %s\n", server.error().message.c_str());
      return 1;
    }
    servers.push_back(std::move(*server));
  }
  // Printed only after every listener has been bound and its server started.
  std::cout << bound << "}" << std::endl;

  int failures = 0;
  // Counts servers still serving; the completion handler decrements it.
  std::size_t running = servers.size();
  for (auto& server : servers) {
    asio::co_spawn(loop, server->serve(wait_for_stop(stop)),
                   [&failures, &running, &signals](std::exception_ptr error, auto outcome) {
                     // An exception or an error outcome counts as a failure, but only an error
                     // outcome has a message to print.
                     if (error || !outcome) ++failures;
                     if (!error && !outcome) std::fprintf(stderr, "serve: %s\n", outcome.error().message.c_str());
                     // The signal wait is the last thing keeping the loop running.
                     if (--running == 0) signals.cancel();
                   });
  }
  // run returns once every serve coroutine has finished and the signal wait has been cancelled.
  loop.run();
  // Servers are destroyed before "stopped" is printed.
  servers.clear();
  std::cout << "stopped" << std::endl;
  // Exits 1 if any server failed.
  return failures == 0 ? 0 : 1;
}
