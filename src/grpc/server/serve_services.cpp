#include "grpc/server/serve_services.hpp"

#include <arpa/inet.h>
#include <asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <utility>

#include "grpc/lifecycle/serve_until_shutdown.hpp"
#include "grpc/server/grpc_server.hpp"
#include "runtime/async/event_loop.hpp"

namespace tovrel::grpc_layer {
namespace {

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

bool listens_off_loopback(const BoundListener& listener) {
  if (!listener.is_tcp()) return false;
  auto bound = listener.bound_address();
  if (!bound) return false;
  const auto* tcp = std::get_if<TcpListenAddress>(&bound->kind);
  return tcp != nullptr && !is_loopback_host(tcp->host);
}


asio::awaitable<std::expected<void, ListenerError>> serve_services(BoundListener listener,
                                                                   std::vector<ServiceRoutes> services,
                                                                   ShutdownSignal signal,
                                                                   std::optional<async::Duration> drain_timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto started = GrpcServer::start(std::move(listener), std::move(services), executor);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<GrpcServer> grpc_server = std::move(*started);
  auto graceful = [](ShutdownSignal signal) -> asio::awaitable<void> { (void)co_await signal.wait_owned(); };
  // The serve loop owns a reference, so an abandoned loop keeps the server it runs. It also
  // holds its event loop open: a serve whose drain ran out ends only once its last call has
  // (gRPC's shutdown then hands back into that loop), and its owner's loop keeps running it
  // until then, however soon the owner lets the loop go.
  auto serve_loop = [](std::shared_ptr<GrpcServer> grpc_server, asio::awaitable<void> trigger,
                       std::shared_ptr<void> hold) -> asio::awaitable<std::expected<void, ListenerError>> {
    (void)hold;
    auto serving = grpc_server->serve(std::move(trigger));
    co_return co_await std::move(serving);
  };
  auto loop = serve_loop(grpc_server, graceful(signal), async::EventLoop::hold_current_open());
  auto serving = serve_until_shutdown(std::move(loop), signal, drain_timeout,
                                      std::function<void()>([grpc_server] { grpc_server->cancel_all_calls(); }));
  co_return co_await std::move(serving);
}

}  // namespace tovrel::grpc_layer
