// A running gRPC server over our own listening socket: gRPC is started with no ports of
// its own and every connection the listener accepts is handed to it, so the bound address
// (and real port) is known before serving. Messages up to twice the largest service limit
// reach our own exact size checks; client keep-alive pings every 30 s are accepted, also
// without calls, and the server pings every client the same way, dropping a connection whose
// peer does not answer within 10 s (its calls end with it); a ping cannot get past a reply
// that fills the connection's buffers, so a peer that stopped reading then may be kept until it
// reads again or a stop's drain time-out cuts its call. TOVREL_SERVER_PING_INTERVAL_MS and
// TOVREL_SERVER_PING_TIMEOUT_MS, read at start, change the two for tests. Construct and
// destroy from one thread; `serve` runs on the executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/server/detail/service_router.hpp"
#include "grpc/server/server_queue.hpp"
#include "grpc/server/service_routes.hpp"

namespace grpc {
class Server;
}

namespace tovrel::grpc_layer {

class GrpcServer {
 public:
  // Builds and starts gRPC with `services` mounted in order. No call arrives before
  // `serve` accepts connections. Handlers run on `executor`.
  static std::expected<std::unique_ptr<GrpcServer>, ListenerError> start(
      BoundListener listener, std::vector<ServiceRoutes> services, asio::any_io_executor executor);

  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };
  GrpcServer(ConstructionKey, BoundListener listener, std::unique_ptr<ServiceRouter> router,
             asio::any_io_executor executor);
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;
  // Stops at once if `serve` did not: remaining calls are cancelled.
  ~GrpcServer();

  const BoundListener& listener() const noexcept { return listener_; }

  // The serve loop: accepts connections until `graceful_shutdown` completes, then stops
  // accepting (the socket file is removed, then the socket closed), ends the services' endless
  // calls and waits for the calls in flight. Cancelling it cancels those calls (while
  // accepting, the trigger is taken as fired). Ends with an error only when the listener fails;
  // the trigger is then cancelled and awaited. Safe on a loop of several threads: the trigger and the
  // accept loop run on a strand of their own, and no wait is raced against another.
  asio::awaitable<std::expected<void, ListenerError>> serve(asio::awaitable<void> graceful_shutdown);
  // The same with a shutdown signal's wait (`ShutdownSignal::wait_owned`) as the trigger.
  asio::awaitable<std::expected<void, ListenerError>> serve(asio::awaitable<bool> graceful_shutdown);

  // Cancels every call in flight; thread-safe. The `abandon` step of an expired drain.
  void cancel_all_calls();

 private:
  struct ServeRace;
  asio::awaitable<std::expected<void, ListenerError>> accept_loop();
  asio::awaitable<void> accept_until_stopped(std::shared_ptr<ServeRace> race);
  static asio::awaitable<void> wait_for_trigger(asio::awaitable<void> trigger, std::shared_ptr<ServeRace> race);
  void stop_accepting();
  asio::awaitable<void> shut_down_grpc();
  // gRPC's graceful shutdown, blocking: returns once every call handed to the services has
  // ended and gRPC has let the connections go, or after a short grace has cut what it still
  // holds then: calls no service ever saw, and replies of ended calls that their clients have
  // not read yet (such a call may fail at its client).
  void shut_down_and_wait();
  // After gRPC's shutdown: once no call is reported on any more, ends the polling thread.
  void stop_polling();

  BoundListener listener_;
  asio::any_io_executor executor_;
  asio::posix::stream_descriptor watcher_;
  std::unique_ptr<ServiceRouter> router_;  // outlives server_
  std::unique_ptr<::grpc::Server> server_;
  // Every completion of every call runs on the thread that drives it: the polling thread,
  // or an idle guest of a service (an idle lane thread).
  std::shared_ptr<ServerQueue> queue_;
  std::thread poller_;
  std::mutex shutdown_mutex_;
  std::thread shutdown_thread_;
  bool shutdown_started_ = false;
};

}  // namespace tovrel::grpc_layer
