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

// Where an engine runs model code, and what a pool thread does once it has handed a result
// back: wakes the awaiting thread when that thread sleeps where a post to its executor does
// not reach (a local run's caller, waiting inside the client completion queue).
// `seat`: where a pool thread that has just run a call waits a moment for the next one.
struct BlockingPool {
  asio::any_io_executor executor;
  std::function<void()> handed_back;
  std::shared_ptr<async::HotSeat> seat;
};

template <typename Executor, typename Body>
asio::awaitable<std::expected<std::invoke_result_t<Body&>, std::string>> hand_off(const Executor& pool, Body body) {
  std::string failure;
  try {
    if constexpr (std::is_same_v<Executor, BlockingPool>) {
      if (!pool.executor) co_return body();
      auto running = pool.handed_back
                         ? async::run_blocking(pool.executor, std::move(body), pool.handed_back, pool.seat)
                         : async::run_blocking(pool.executor, std::move(body), [] {}, pool.seat);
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
