// Runs a blocking function on a pool (an `EventLoop` whose threads may block, such as
// "tovrel-blocking-<i>") and awaits its result from any executor without blocking the
// awaiting thread. A caller that stops waiting (cancelled, or under `with_timeout`) abandons
// the call: it runs to its end on the pool, keeping what it captured and its pool thread
// (unless the caller also says so through `AbandonableCalls`), and its result is dropped on
// the pool thread. The call is queued on the pool when `run_blocking` is called,
// not when its result is first awaited. Cost: one post to the pool (or a hand to a thread
// sitting on the pool's seat), one one-shot.
#pragma once

#include "runtime/async/abandonable_calls.hpp"
#include "runtime/async/forced_unwind.hpp"
#include "runtime/async/hot_seat.hpp"
#include "runtime/async/oneshot.hpp"
#include "runtime/async/wait_error.hpp"
#include "runtime/async/with_timeout.hpp"

#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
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

namespace detail {

// The call as it runs on a pool thread: the function, then its reply, then `handed_back`.
template <typename Function, typename HandedBack>
class BlockingCall final : public HotSeat::Task {
 public:
  using Result = BlockingResult<Function>;

  BlockingCall(Function function, OneshotSender<TaskOutcome<Result>> reply, HandedBack handed_back,
               std::shared_ptr<AbandonableCalls> calls)
      : function_(std::move(function)),
        reply_(std::move(reply)),
        handed_back_(std::move(handed_back)),
        calls_(std::move(calls)) {}

  void run() override {
    AbandonableCalls::Running running(calls_.get());
    try {
      if constexpr (std::is_void_v<Result>) {
        std::invoke(function_);
        reply_.send(TaskOutcome<Result>(std::in_place_index<0>));
      } else {
        reply_.send(TaskOutcome<Result>(std::in_place_index<0>, std::invoke(function_)));
      }
    } catch (...) {
      rethrow_if_forced_unwind();  // the pool thread is ending; nobody may swallow that
      reply_.send(TaskOutcome<Result>(std::in_place_index<1>, std::current_exception()));
    }
    handed_back_();
  }

 private:
  Function function_;
  OneshotSender<TaskOutcome<Result>> reply_;
  HandedBack handed_back_;
  std::shared_ptr<AbandonableCalls> calls_;
};

}  // namespace detail

// The function's result; `closed` if the pool dropped the call unrun, `cancelled` if the
// awaiting coroutine was cancelled first. An exception of the function is rethrown.
// `handed_back` runs on the pool thread once the result is on its way to the awaiting
// executor: for an awaiting thread that a post alone does not wake. With a `seat`, a thread
// sitting there takes the call without a post, and the thread that runs a posted call sits
// there afterwards. With `calls`, the call is one of those that their caller may abandon.
template <typename Executor, typename Function, typename HandedBack = void (*)()>
asio::awaitable<std::expected<detail::BlockingResult<Function>, WaitError>> run_blocking(
    const Executor& pool, Function function, HandedBack handed_back = [] {},
    std::shared_ptr<HotSeat> seat = nullptr, std::shared_ptr<AbandonableCalls> calls = nullptr) {
  using Result = detail::BlockingResult<Function>;
  auto [reply, outcome] = make_oneshot<TaskOutcome<Result>>();
  std::unique_ptr<HotSeat::Task> call = std::make_unique<detail::BlockingCall<Function, HandedBack>>(
      std::move(function), std::move(reply), std::move(handed_back), std::move(calls));
  if (!seat || !seat->hand(call)) {
    // Shared, not unique: asio may copy a handler. A call the pool drops unrun drops its reply.
    asio::post(pool, [call = std::shared_ptr<HotSeat::Task>(std::move(call)), seat = std::move(seat)] {
      call->run();
      if (seat) seat->sit();
    });
  }
  return detail::await_blocking<Result>(std::move(outcome));
}

}  // namespace tovrel::async
