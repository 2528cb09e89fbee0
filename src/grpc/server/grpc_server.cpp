#include "grpc/server/grpc_server.hpp"

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <asio/redirect_error.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <climits>
#include <exception>
#include <functional>
#include <optional>

#include "base/log.hpp"
#include "grpc/stream/stream.hpp"
#include "grpc/transport/transport.hpp"
#include "runtime/async/event_loop.hpp"
#include "runtime/async/notification.hpp"

namespace tovrel::grpc_layer {
namespace {

constexpr const char* log_target = "tovrel_grpc::server";

// Clients ping every 30 s, also while no call is open; anything at or above this interval
// is welcome instead of counting as a strike towards a "too many pings" GOAWAY.
constexpr int accepted_ping_interval_ms = 10000;

// The server pings every client as the clients ping it, so a peer that stopped answering (a
// stopped process, a lost network) loses its connection, and with it its calls and the
// environment's one session, about 40 s after its last sign of life at the latest.
constexpr int default_server_ping_interval_ms = 30000;
constexpr int default_server_ping_timeout_ms = 10000;

// How long a stopping server, once its last call has ended, waits for gRPC to let its
// connections go before it cuts them.
constexpr std::int64_t leftover_grace_seconds = 2;

// Internal settings for tests that cannot wait that long: a positive whole number of
// milliseconds; anything else keeps the default.
int milliseconds_from_environment(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  int parsed = 0;
  const char* end = value + std::strlen(value);
  const auto [stop, error] = std::from_chars(value, end, parsed);
  if (error != std::errc() || stop != end || parsed <= 0) {
    TOVREL_WARN(log_target, "ignoring an invalid keep-alive setting", log::field("variable", variable),
                log::field("value", log::escape_for_log(value)));
    return fallback;
  }
  return parsed;
}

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

  std::vector<std::function<void(const std::shared_ptr<ServerQueue>&)>> on_start;
  for (const auto& service : services) {
    if (service.on_start) on_start.push_back(service.on_start);
  }
  auto router = std::make_unique<ServiceRouter>(std::move(services), executor);
  ::grpc::ServerBuilder builder;
  builder.RegisterAsyncGenericService(&router->service());
  auto queue = builder.AddCompletionQueue();
  builder.SetMaxReceiveMessageSize(framework_limit);
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  const int ping_interval_ms =
      milliseconds_from_environment("TOVREL_SERVER_PING_INTERVAL_MS", default_server_ping_interval_ms);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ping_interval_ms);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                             milliseconds_from_environment("TOVREL_SERVER_PING_TIMEOUT_MS",
                                                           default_server_ping_timeout_ms));
  // Without these gRPC stops pinging a connection that carries no data after two pings, or
  // pings it only every five minutes.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, ping_interval_ms);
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
  result->queue_ = std::make_shared<ServerQueue>(std::move(queue));
  result->router_->accept_calls(result->queue_->queue());
  try {
    // The thread shares the queue: when the server's last owner is dropped on this very
    // thread, it is detached and finishes the drain on its own.
    result->poller_ = std::thread([polled = result->queue_] {
      async::set_current_thread_name("tovrel-server-cq");
      polled->run_polling_thread();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(ListenerError{std::string("spawn server polling thread: ") + error.what()});
  }
  for (const auto& started : on_start) started(result->queue_);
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
    if (shutdown_thread_.joinable()) {
      // The last owner may be dropped on the shutdown thread itself, when the hand-back it
      // posts is destroyed there instead of run: it cannot wait for itself, and after that
      // hand-back it touches nothing of ours, so it is left to end on its own.
      if (shutdown_thread_.get_id() == std::this_thread::get_id()) {
        shutdown_thread_.detach();
      } else {
        shutdown_thread_.join();
      }
    }
  } else {
    router_->begin_shutdown();
    server_->Shutdown(gpr_now(GPR_CLOCK_MONOTONIC));
  }
  server_->Wait();
  stop_polling();
}

void GrpcServer::stop_polling() {
  if (!poller_.joinable()) return;
  router_->wait_until_calls_released();
  queue_->shut_down();
  if (poller_.get_id() == std::this_thread::get_id()) {
    poller_.detach();  // the queue is drained by this very thread once it returns
  } else {
    poller_.join();
  }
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
    // A stop that came while connections were being taken is read here: the wait that
    // would have seen it had already completed.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::expected<void, ListenerError>{};
    }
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
        std::error_code waited;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, waited));
        if (waited == asio::error::operation_aborted) co_return std::expected<void, ListenerError>{};
        break;
      }
      co_return std::unexpected(ListenerError{connection.error().message()});
    }
  }
}

void GrpcServer::shut_down_and_wait() {
  // A queue of gRPC's C core: the C++ one takes every tag it returns for one of its own.
  grpc_completion_queue* notified = grpc_completion_queue_create_for_pluck(nullptr);
  int tag = 0;
  // From here gRPC hands no call over: the call slot the services keep waiting fails, and the
  // calls handed over run to their end (or until a drain that runs out cancels them).
  grpc_server_shutdown_and_notify(server_->c_server(), notified, &tag);
  router_->wait_until_calls_released();
  // gRPC then closes the connections, each once its client has seen the server go (a round
  // trip). What it still holds after that is a call that never reached a service (one that came
  // in as the shutdown began, whose client keeps it open waiting for an answer, or a client that
  // no longer answers), or the unread reply of an ended call: a call ends once its reply is in
  // the socket's send buffer, and the server's goodbye queues behind it. gRPC would wait for
  // those clients (20 s for an answer, for ever for a call that stays open); they are cut
  // instead, and a call whose reply is cut may fail at its client. Not at once: cutting a
  // connection can lose the last reply of a call that has just ended.
  const gpr_timespec grace =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_seconds(leftover_grace_seconds, GPR_TIMESPAN));
  if (grpc_completion_queue_pluck(notified, &tag, grace, nullptr).type == GRPC_QUEUE_TIMEOUT) {
    cancel_all_calls();
    (void)grpc_completion_queue_pluck(notified, &tag, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr);
  }
  server_->Shutdown();
  grpc_completion_queue_shutdown(notified);
  while (grpc_completion_queue_pluck(notified, nullptr, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr).type !=
         GRPC_QUEUE_SHUTDOWN) {
  }
  grpc_completion_queue_destroy(notified);
}

asio::awaitable<void> GrpcServer::shut_down_grpc() {
  // The server comes in as an argument, not a capture: the initiation object lives in the
  // awaiting coroutine's frame, which the shutdown thread's hand-back may resume and free
  // before the initiation returns (and a capture read after that is garbage).
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler, GrpcServer* self) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Dropping the drain: whatever still runs is cancelled, which lets the
          // graceful shutdown below return.
          slot.assign([self](asio::cancellation_type) { self->cancel_all_calls(); });
        }
        auto executor = asio::get_associated_executor(handler, self->executor_);
        std::lock_guard lock(self->shutdown_mutex_);
        if (self->shutdown_started_) {
          asio::post(executor, std::move(handler));
          return;
        }
        self->shutdown_started_ = true;
        // A serve whose drain ran out is abandoned here, and its loop may be stopped and
        // destroyed while a call still holds Shutdown below; the hand-back would then post
        // into freed memory. So the loop's context object is kept until the post is done: the
        // hand-back then runs, or waits in a stopped context and is destroyed with it.
        std::shared_ptr<asio::io_context> context;
        if (auto* loop = async::EventLoop::current()) {
          if (&asio::query(executor, asio::execution::context) == &loop->context()) context = loop->shared_context();
        }
        // Assigned under the lock, which the destructor takes before it joins.
        std::thread shutting_down(
            [self, executor, handler = std::move(handler), context = std::move(context)]() mutable {
              self->shut_down_and_wait();
              self->stop_polling();
              asio::post(executor, [handler = std::move(handler)]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)();
              });
              // Last: dropping the context may destroy the hand-back, and with it this server.
              executor = asio::any_io_executor();
              context.reset();
            });
        self->shutdown_thread_ = std::move(shutting_down);
      },
      asio::use_awaitable, this);
}

// The two sides of a serve, the accept loop and the shutdown trigger, and where they leave
// their ends. Both run on `strand`, and their stop signals are emitted only there: a side's
// cancellation state is never touched from another thread while it runs. Waiting for
// either end is waiting for one flag, raised by whichever side ends first; racing two waits
// with `||` is not safe on a loop of several threads (Asio 1.22 lets the losing wait finish,
// and free its cancellation state, on another thread while the winner's thread is still
// signalling it: memory corruption, at worst a lost wake-up and a server that never stops).
struct GrpcServer::ServeRace {
  explicit ServeRace(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  void side_ended() {
    woken.notify();
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) ended.notify();
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop_accepting;
  asio::cancellation_signal stop_waiting;
  async::Notification woken;  // one side has ended
  async::Notification ended;  // both have
  std::atomic<int> running{2};
  std::mutex mutex;
  std::expected<void, ListenerError> accepted;  // the accept loop's end
  std::exception_ptr accept_failure;
};

asio::awaitable<void> GrpcServer::accept_until_stopped(std::shared_ptr<ServeRace> race) {
  // The accept loop reads a stop from its cancellation state; its next wait must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::expected<void, ListenerError> accepted;
  std::exception_ptr failure;
  try {
    auto accepting = accept_loop();
    accepted = co_await std::move(accepting);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(race->mutex);
    race->accepted = std::move(accepted);
    race->accept_failure = failure;
  }
  race->side_ended();
}

asio::awaitable<void> GrpcServer::wait_for_trigger(asio::awaitable<void> trigger, std::shared_ptr<ServeRace> race) {
  // A trigger that fails, or is cancelled because the listener failed, has ended all the same.
  try {
    co_await std::move(trigger);
  } catch (...) {
  }
  race->side_ended();
}

asio::awaitable<std::expected<void, ListenerError>> GrpcServer::serve(
    asio::awaitable<void> graceful_shutdown) {
  auto race = std::make_shared<ServeRace>(executor_);
  // Each side's completion keeps the shared state (and so its stop signal) alive.
  asio::co_spawn(race->strand, accept_until_stopped(race),
                 asio::bind_cancellation_slot(race->stop_accepting.slot(), [race](std::exception_ptr) {}));
  asio::co_spawn(race->strand, wait_for_trigger(std::move(graceful_shutdown), race),
                 asio::bind_cancellation_slot(race->stop_waiting.slot(), [race](std::exception_ptr) {}));

  auto waking = race->woken.wait();
  bool cancelled = !(co_await std::move(waking)).has_value();
  asio::post(race->strand, [race] {
    race->stop_accepting.emit(asio::cancellation_type::terminal);
    race->stop_waiting.emit(asio::cancellation_type::terminal);
  });
  // Both sides use this server (and the trigger its caller's state) until they end, so
  // they are awaited whatever happens; a cancellation meanwhile only cancels the calls.
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (race->ended.is_notified()) break;
    auto ending = race->ended.wait();
    (void)co_await std::move(ending);
  }

  std::expected<void, ListenerError> accepted;
  std::exception_ptr failure;
  {
    std::lock_guard lock(race->mutex);
    accepted = std::move(race->accepted);
    failure = race->accept_failure;
  }
  stop_accepting();
  router_->begin_shutdown();
  if (cancelled || !accepted || failure) cancel_all_calls();
  co_await shut_down_grpc();
  if (failure) std::rethrow_exception(failure);
  co_return accepted;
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
