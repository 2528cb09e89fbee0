// Runs one engine body on the blocking pool and awaits it. The body's result comes back
// unchanged; an exception that escaped it (a broken invariant, a poisoned lock) or a pool
// that dropped it comes back as its failure text, which the caller prefixes with
// "<operation> task panicked: ". A caller that stops waiting leaves the body running.
// An empty pool runs the body right here, on the awaiting thread; such a body cannot be
// abandoned: it blocks its thread until it returns.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <string>

#include "runtime/async/run_blocking.hpp"

namespace tovrel::model {

// How hand-offs to the pool meet the thread that awaits them, for an awaiting thread that
// sleeps where a post to its executor does not reach (a local run's caller, waiting inside the
// client completion queue): `expecting` runs on it as a call is handed off, `handed_back` on
// the pool thread once the result is on its way, to wake it. `seat`: where a pool thread that
// has just run a call waits a moment for the next one.
struct HandOffHooks {
  std::function<void()> expecting;
  std::function<void()> handed_back;
  std::shared_ptr<async::HotSeat> seat;
};

// Where an engine runs model code. `calls`: every call the engine hands off, which its user
// may abandon together (never null in an engine).
struct BlockingPool {
  asio::any_io_executor executor;
  HandOffHooks hooks;
  std::shared_ptr<async::AbandonableCalls> calls;
};

template <typename Executor, typename Body>
asio::awaitable<std::expected<std::invoke_result_t<Body&>, std::string>> hand_off(const Executor& pool, Body body) {
  std::string failure;
  try {
    if constexpr (std::is_same_v<Executor, BlockingPool>) {
      if (!pool.executor) co_return body();
      const HandOffHooks& hooks = pool.hooks;
      if (hooks.expecting) hooks.expecting();
      auto running =
          hooks.handed_back
              ? async::run_blocking(pool.executor, std::move(body), hooks.handed_back, hooks.seat, pool.calls)
              : async::run_blocking(pool.executor, std::move(body), [] {}, hooks.seat, pool.calls);
      auto outcome = co_await std::move(running);
      if (outcome) co_return std::move(*outcome);
      failure = outcome.error().to_string();
    } else {
      auto running = async::run_blocking(pool, std::move(body));
      auto outcome = co_await std::move(running);
      if (outcome) co_return std::move(*outcome);
      failure = outcome.error().to_string();
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace tovrel::model
