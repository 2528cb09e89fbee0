// Runs a server's serve loop until its shutdown signal fires, then lets the calls in flight
// drain, for at most the drain time-out when one is given. The serve loop is any awaitable
// that runs the server and ends with its result: success, or a transport error. It must have
// been given `ShutdownSignal::wait_owned()` of the same signal as its trigger to start a
// graceful shutdown. When the drain time runs out the loop is abandoned, not cancelled (a
// hung handler cannot pin the caller): `abandon` is called once so the server can close the
// connections that remain, the loop task keeps what it holds until it ends, and the routine
// completes with success. Runs on the caller's executor; logs nothing.
#pragma once

#include "grpc/lifecycle/shutdown_signal.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/async/with_timeout.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace tovrel::grpc_layer {

namespace detail {

// Where the serve loop task leaves its end. `woken` is raised by whichever comes first, the
// loop's end or the signal, so the routine waits for one flag: racing two waits with `||` is
// not safe on a loop of several threads (Asio 1.22 lets the losing wait finish, and free its
// cancellation state, on another thread while the winner's thread is still signalling it:
// memory corruption, at worst a lost wake-up and a server that never stops). The flags are
// level-triggered, so an end that coincides with the signal is never lost.
template <typename Result>
struct ServeLoopEnd {
  async::Notification finished;
  async::Notification woken;
  std::mutex mutex;
  std::optional<async::TaskOutcome<Result>> outcome;
};

template <typename Result>
asio::awaitable<void> run_serve_loop(asio::awaitable<Result> serve_loop, std::shared_ptr<ServeLoopEnd<Result>> end) {
  std::optional<async::TaskOutcome<Result>> outcome;
  try {
    outcome.emplace(std::in_place_index<0>, co_await std::move(serve_loop));
  } catch (...) {
    outcome.emplace(std::in_place_index<1>, std::current_exception());
  }
  {
    std::lock_guard lock(end->mutex);
    end->outcome = std::move(outcome);
  }
  end->finished.notify();
  end->woken.notify();
}

// Stays parked on the signal when the loop ends first; the signal's state or the loop's
// shutdown releases it.
inline asio::awaitable<void> wake_on_signal(ShutdownSignal signal, async::Notification woken) {
  auto waiting = signal.wait();
  if (co_await std::move(waiting)) woken.notify();
}

template <typename Result>
Result take_serve_result(ServeLoopEnd<Result>& end) {
  std::lock_guard lock(end.mutex);
  if (end.outcome->index() == 1) std::rethrow_exception(std::get<1>(*end.outcome));
  return std::move(std::get<0>(*end.outcome));
}

}  // namespace detail

// `Result` is the serve loop's result type; a default-constructed `Result` means success
// (std::expected<void, E> is such a type). An exception of the serve loop is rethrown.
template <typename Result>
asio::awaitable<Result> serve_until_shutdown(asio::awaitable<Result> serve_loop, ShutdownSignal signal,
                                             std::optional<async::Duration> drain_timeout,
                                             std::function<void()> abandon = {}) {
  auto end = std::make_shared<detail::ServeLoopEnd<Result>>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, detail::wake_on_signal(signal, end->woken), asio::detached);
  auto task = detail::run_serve_loop(std::move(serve_loop), end);
  asio::co_spawn(executor, std::move(task), asio::detached);

  // Cancelling this routine itself ends any of its waits early, and abandons the loop the
  // same way as a drain that runs out.
  auto woken = end->woken.wait();
  co_await std::move(woken);
  if (end->finished.is_notified()) co_return detail::take_serve_result(*end);

  // Draining: the loop has been told to stop taking calls and finishes those in flight.
  if (!drain_timeout) {
    auto drained = end->finished.wait();
    co_await std::move(drained);
  } else {
    auto drained = end->finished.wait_until(async::deadline_after(*drain_timeout));
    co_await std::move(drained);
  }
  if (end->finished.is_notified()) co_return detail::take_serve_result(*end);
  if (abandon) abandon();
  co_return Result{};
}

}  // namespace tovrel::grpc_layer
