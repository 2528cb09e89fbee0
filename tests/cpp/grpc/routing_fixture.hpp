// A real gRPC server of ours on a real socket, run on its own event-loop thread, plus a
// client loop to drive coroutines from a test. Shared by the routing, health and channel
// tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "grpc/bound/bound_listener.hpp"
#include "grpc/client/client.hpp"
#include "grpc/server/server.hpp"

namespace tovrel::grpc_layer::testing {

// Runs an io_context on one thread (or `threads`) until destroyed.
class LoopThread {
 public:
  explicit LoopThread(int threads = 1)
      : loop_(threads == 1 ? ASIO_CONCURRENCY_HINT_DEFAULT : threads), work_(asio::make_work_guard(loop_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop_.run(); });
  }
  ~LoopThread() {
    work_.reset();
    loop_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& loop() { return loop_; }
  asio::any_io_executor executor() { return loop_.get_executor(); }

  // Runs `task` on this loop and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(loop_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class ServedRoutes {
 public:
  // Handlers run on `threads` threads.
  ServedRoutes(std::vector<ServiceRoutes> services, ListenAddress address = ListenAddress::tcp("127.0.0.1", 0),
               int threads = 1)
      : ServedRoutes(std::move(services), bound(address), threads) {}
  // Serves on a listener the test bound (and may have taken connections from) itself.
  ServedRoutes(std::vector<ServiceRoutes> services, BoundListener listener, int threads = 1)
      : loop_(threads), stop_(loop_.loop(), asio::steady_timer::time_point::max()) {
    bound_ = *listener.bound_address();
    auto server = GrpcServer::start(std::move(listener), std::move(services), loop_.executor());
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
    serving_ = asio::co_spawn(loop_.loop(), server_->serve(wait_for_stop()), asio::use_future);
  }
  ~ServedRoutes() { stop(); }

  // Starts the graceful shutdown and waits until serving has ended.
  std::expected<void, ListenerError> stop() {
    if (!serving_.valid()) return {};
    asio::post(loop_.loop(), [this] { stop_.cancel(); });
    return serving_.get();
  }

  const ListenAddress& address() const { return bound_; }
  ChannelTarget target() const {
    if (const auto* tcp = std::get_if<TcpListenAddress>(&bound_.kind)) {
      return *tcp_channel_target("http://" + tcp->host + ":" + std::to_string(tcp->port));
    }
    return unix_channel_target(bound_.to_string());
  }
  std::shared_ptr<::grpc::Channel> channel(const MessageLimits& limits = MessageLimits::service()) const {
    return make_channel(target(), limits);
  }
  GrpcServer& server() { return *server_; }
  LoopThread& loop() { return loop_; }

 private:
  static BoundListener bound(const ListenAddress& address) {
    auto listener = bind_listener(address);
    if (!listener) throw std::runtime_error(listener.error().message);
    return std::move(*listener);
  }

  asio::awaitable<void> wait_for_stop() {
    std::error_code ignored;
    co_await stop_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  LoopThread loop_;
  asio::steady_timer stop_;
  ListenAddress bound_;
  std::unique_ptr<GrpcServer> server_;
  std::future<std::expected<void, ListenerError>> serving_;
};

inline std::string text_of(const wire::SharedBytes& bytes) { return std::string(bytes.as_string_view()); }

}  // namespace tovrel::grpc_layer::testing
