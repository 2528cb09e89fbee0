// Runs a blocking function on a pool (an `EventLoop` whose threads may block, such as
// "tovrel-blocking-<i>") and awaits its result from any executor without blocking the
// awaiting thread. A caller that stops waiting (cancelled, or under `with_timeout`) abandons
// the call: it runs to its end on the pool, keeping what it captured, and its result is
// dropped on the pool thread. The call is queued on the pool when `run_blocking` is called,
// not when its result is first awaited. Cost: one post to the pool, one one-shot.
#pragma once

#include "runtime/async/forced_unwind.hpp"
#include "runtime/async/oneshot.hpp"
#include "runtime/async/wait_error.hpp"
#include "runtime/async/with_timeout.hpp"

#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace tovrel::async {

namespace detail {

template <typename Function>
using BlockingResult = std::invoke_result_t<Function&>;

template <typename Result>
asio::awaitable<std::expected<Result, WaitError>> await_blocking(OneshotReceiver<TaskOutcome<Result>> outcome) {
  auto receiving = outcome.receive();
  auto received = co_await std::move(receiving);
  // `closed`: the pool shut down and dropped the call before running it.
  if (!received) co_return std::unexpected(received.error());
  if (received->index() == 1) std::rethrow_exception(std::get<1>(*received));
  if constexpr (std::is_void_v<Result>) {
    co_return std::expected<Result, WaitError>{};
  } else {
    co_return std::move(std::get<0>(*received));
  }
}

}  // namespace detail

// The function's result; `closed` if the pool dropped the call unrun, `cancelled` if the
// awaiting coroutine was cancelled first. An exception of the function is rethrown.
// `handed_back` runs on the pool thread once the result is on its way to the awaiting
// executor: for an awaiting thread that a post alone does not wake.
template <typename Executor, typename Function, typename HandedBack = void (*)()>
asio::awaitable<std::expected<detail::BlockingResult<Function>, WaitError>> run_blocking(
    const Executor& pool, Function function, HandedBack handed_back = [] {}) {
  using Result = detail::BlockingResult<Function>;
  auto [reply, outcome] = make_oneshot<TaskOutcome<Result>>();
  asio::post(pool, [function = std::move(function), reply = std::move(reply),
                    handed_back = std::move(handed_back)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        std::invoke(function);
        reply.send(TaskOutcome<Result>(std::in_place_index<0>));
      } else {
        reply.send(TaskOutcome<Result>(std::in_place_index<0>, std::invoke(function)));
      }
    } catch (...) {
      rethrow_if_forced_unwind();  // the pool thread is ending; nobody may swallow that
      reply.send(TaskOutcome<Result>(std::in_place_index<1>, std::current_exception()));
    }
    handed_back();
  });
  return detail::await_blocking<Result>(std::move(outcome));
}

}  // namespace tovrel::async
