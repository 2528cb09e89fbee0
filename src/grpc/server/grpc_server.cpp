#include "grpc/server/grpc_server.hpp"

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <asio/redirect_error.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/log.hpp"
#include "grpc/transport/grpc_runtime.hpp"

namespace tovrel::grpc_layer {
namespace {

constexpr const char* log_target = "tovrel_grpc::server";

// Clients ping every 30 s, also while no call is open; anything at or above this interval
// is welcome instead of counting as a strike towards a "too many pings" GOAWAY.
constexpr int accepted_ping_interval_ms = 10000;

bool is_transient_accept_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool is_resource_exhaustion(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::expected<std::unique_ptr<GrpcServer>, ListenerError> GrpcServer::start(
    BoundListener listener, std::vector<ServiceRoutes> services, asio::any_io_executor executor) {
  keep_grpc_running();
  std::uint64_t largest_limit = default_decoding_limit;
  for (const auto& service : services) largest_limit = std::max(largest_limit, service.limits.decoding_limit());
  const int framework_limit =
      largest_limit > static_cast<std::uint64_t>(INT_MAX / 2) ? INT_MAX : static_cast<int>(largest_limit * 2);

  auto router = std::make_unique<ServiceRouter>(std::move(services), executor);
  ::grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(router.get());
  builder.SetMaxReceiveMessageSize(framework_limit);
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             accepted_ping_interval_ms);
  // Messages are never compressed; a peer that tries is refused.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  auto server = builder.BuildAndStart();
  if (!server) return std::unexpected(ListenerError{"failed to start the gRPC server"});

  auto result = std::make_unique<GrpcServer>(ConstructionKey{}, std::move(listener), std::move(router),
                                             executor);
  result->server_ = std::move(server);
  return result;
}

GrpcServer::GrpcServer(ConstructionKey, BoundListener listener, std::unique_ptr<ServiceRouter> router,
                       asio::any_io_executor executor)
    : listener_(std::move(listener)),
      executor_(executor),
      watcher_(executor, listener_.native_handle()),
      router_(std::move(router)) {}

GrpcServer::~GrpcServer() {
  stop_accepting();
  bool started;
  {
    std::lock_guard lock(shutdown_mutex_);
    started = std::exchange(shutdown_started_, true);
  }
  if (started) {
    cancel_all_calls();
    if (shutdown_thread_.joinable()) shutdown_thread_.join();
  } else {
    router_->begin_shutdown();
    server_->Shutdown(gpr_now(GPR_CLOCK_MONOTONIC));
  }
  server_->Wait();
}

void GrpcServer::cancel_all_calls() { grpc_server_cancel_all_calls(server_->c_server()); }

void GrpcServer::stop_accepting() {
  if (watcher_.is_open()) {
    watcher_.cancel();
    // The listener owns the descriptor; the watcher only borrowed it.
    watcher_.release();
  }
  listener_.close();
}

asio::awaitable<std::expected<void, ListenerError>> GrpcServer::accept_loop() {
  asio::steady_timer backoff(executor_);
  for (;;) {
    std::error_code error;
    co_await watcher_.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == asio::error::operation_aborted) co_return std::expected<void, ListenerError>{};
      co_return std::unexpected(ListenerError{error.message()});
    }
    for (;;) {
      auto connection = listener_.accept();
      if (connection) {
        ::grpc::AddInsecureChannelFromFd(server_.get(), connection->release());
        continue;
      }
      const int code = connection.error().value();
      if (code == EAGAIN || code == EWOULDBLOCK) break;
      if (is_transient_accept_error(code)) continue;
      if (is_resource_exhaustion(code)) {
        // Out of descriptors or memory: the pending connection waits in the backlog
        // until calls in flight release some.
        TOVREL_WARN(log_target, "cannot accept a connection now; retrying shortly",
                    log::field("error", connection.error().message()));
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(asio::use_awaitable);
        break;
      }
      co_return std::unexpected(ListenerError{connection.error().message()});
    }
  }
}

asio::awaitable<void> GrpcServer::shut_down_grpc() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Dropping the drain: whatever still runs is cancelled, which lets the
          // graceful shutdown below return.
          slot.assign([this](asio::cancellation_type) { cancel_all_calls(); });
        }
        auto executor = asio::get_associated_executor(handler, executor_);
        std::lock_guard lock(shutdown_mutex_);
        if (shutdown_started_) {
          asio::post(executor, std::move(handler));
          return;
        }
        shutdown_started_ = true;
        shutdown_thread_ = std::thread([this, executor, handler = std::move(handler)]() mutable {
          // Blocks until every call has ended.
          server_->Shutdown();
          asio::post(executor, [handler = std::move(handler)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)();
          });
        });
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<void, ListenerError>> GrpcServer::serve(
    asio::awaitable<void> graceful_shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto accepting = accept_loop();
  auto first = co_await (std::move(accepting) || std::move(graceful_shutdown));
  stop_accepting();
  router_->begin_shutdown();
  if (first.index() == 0) {
    auto accepted = std::get<0>(std::move(first));
    if (!accepted) {
      cancel_all_calls();
      co_await shut_down_grpc();
      co_return accepted;
    }
  }
  co_await shut_down_grpc();
  co_return std::expected<void, ListenerError>{};
}

}  // namespace tovrel::grpc_layer

namespace tovrel::grpc_layer {

asio::awaitable<std::expected<void, ListenerError>> GrpcServer::serve(asio::awaitable<bool> graceful_shutdown) {
  auto as_void = [](asio::awaitable<bool> trigger) -> asio::awaitable<void> { (void)co_await std::move(trigger); };
  // Named first: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
  auto trigger = as_void(std::move(graceful_shutdown));
  auto served = serve(std::move(trigger));
  co_return co_await std::move(served);
}

}  // namespace tovrel::grpc_layer
