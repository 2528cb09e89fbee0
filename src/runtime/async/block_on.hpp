// Blocks a thread that is not running the target executor until an awaitable completes, a
// deadline passes, or a check callback asks to stop. `block_on_this_thread` instead runs the
// awaitable on the blocked thread itself, so that whatever completes it wakes that thread
// directly instead of a loop thread that would then wake it. The awaitable runs as a task on the
// executor; every `tick` (100 ms by default) the blocked thread wakes, runs `keep_waiting`
// (the Python bindings take the interpreter lock there and run its signal check) and
// compares the deadline. On a time-out or an interruption the task is abandoned, not
// cancelled: it keeps running and its result is dropped. Calling it from a thread of the
// target loop would deadlock and fails with `deadlock` instead.
#pragma once

#include "runtime/async/executor_target.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/wait_error.hpp"
#include "runtime/async/detail/waiter_registry.hpp"

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <type_traits>
#include <variant>

namespace tovrel::async {

struct BlockOptions {
  std::optional<Deadline> deadline;
  Duration tick = std::chrono::milliseconds(100);
  // Runs on the blocked thread at every tick; returning false abandons the wait (`interrupted`).
  std::function<bool()> keep_waiting;
  // `block_on_this_thread` only: runs the blocked thread's context until the given time or
  // until it runs out of work, for a thread that has outside work to drive meanwhile (a
  // completion queue whose completions resume the operation). By default `run_until`.
  std::function<void(asio::io_context&, Deadline)> run_context;
};

namespace detail {

template <typename T>
struct BlockState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>> outcome;
};

template <typename T>
asio::awaitable<void> run_into(asio::awaitable<T> operation, std::shared_ptr<BlockState<T>> state) {
  using Outcome = typename decltype(BlockState<T>::outcome)::value_type;
  std::optional<Outcome> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      outcome.emplace(std::in_place_index<0>);
    } else {
      outcome.emplace(std::in_place_index<0>, co_await std::move(operation));
    }
  } catch (...) {
    outcome.emplace(std::in_place_index<1>, std::current_exception());
  }
  std::lock_guard lock(state->mutex);
  state->outcome = std::move(outcome);
  state->ready.notify_all();
}

template <typename Executor>
bool runs_on_this_thread(const Executor& executor) {
  if constexpr (requires { executor.running_in_this_thread(); }) {
    return executor.running_in_this_thread();
  } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (auto* io = executor_target<asio::io_context::executor_type>(executor)) return io->running_in_this_thread();
    if (auto* strand = executor_target<asio::strand<asio::io_context::executor_type>>(executor)) {
      return strand->running_in_this_thread();
    }
    if (auto* strand = executor_target<asio::strand<asio::any_io_executor>>(executor)) {
      return strand->running_in_this_thread() || runs_on_this_thread(strand->get_inner_executor());
    }
    return false;
  } else {
    return false;
  }
}

}  // namespace detail

// An exception thrown by the awaitable is rethrown on the blocked thread.
template <typename T, typename Executor>
std::expected<T, WaitError> block_on(const Executor& executor, asio::awaitable<T> operation,
                                     BlockOptions options = {}) {
  if (detail::runs_on_this_thread(executor)) return std::unexpected(WaitError::Kind::deadlock);
  auto state = std::make_shared<detail::BlockState<T>>();
  asio::co_spawn(executor, detail::run_into(std::move(operation), state), [](std::exception_ptr) {});

  const auto tick = std::max(options.tick, Duration(std::chrono::milliseconds(1)));
  std::unique_lock lock(state->mutex);
  for (;;) {
    auto wake = Clock::now() + tick;
    if (options.deadline) wake = std::min(wake, *options.deadline);
    state->ready.wait_until(lock, wake, [&] { return state->outcome.has_value(); });
    if (state->outcome) break;
    if (options.deadline && Clock::now() >= *options.deadline) return std::unexpected(WaitError::Kind::timed_out);
    if (options.keep_waiting) {
      lock.unlock();
      const bool keep = options.keep_waiting();
      lock.lock();
      if (state->outcome) break;
      if (!keep) return std::unexpected(WaitError::Kind::interrupted);
    }
  }
  auto outcome = std::move(*state->outcome);
  lock.unlock();
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(std::get<0>(outcome));
  }
}

namespace detail {

// A context of the blocked thread's own. The guard keeps it running while the operation
// waits on completions that post to it without counting as its work.
template <typename T>
struct ThisThreadState : BlockState<T> {
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
};

template <typename T>
asio::awaitable<void> run_here_into(asio::awaitable<T> operation, std::shared_ptr<ThisThreadState<T>> state) {
  co_await run_into<T>(std::move(operation), state);
  state->work.reset();
}

// What is still running of an abandoned or finished operation runs to its end on a thread of
// its own, which keeps the context alive until then.
template <typename T>
void finish_elsewhere(std::shared_ptr<ThisThreadState<T>> state) {
  std::thread([state = std::move(state)] { state->context.run(); }).detach();
}

}  // namespace detail

// The same contract as `block_on`, with the awaitable run on the calling thread (which must
// not be inside another running context's handler that the operation waits for).
template <typename T>
std::expected<T, WaitError> block_on_this_thread(asio::awaitable<T> operation, BlockOptions options = {}) {
  auto state = std::make_shared<detail::ThisThreadState<T>>();
  // This call destroys the context once it has stopped; a thread that resumes a wait on it
  // keeps it alive until that thread's last touch of it.
  detail::registry_for(state->context)->set_owner(state);
  asio::co_spawn(state->context, detail::run_here_into<T>(std::move(operation), state), asio::detached);

  const auto tick = std::max(options.tick, Duration(std::chrono::milliseconds(1)));
  const auto has_outcome = [&] {
    std::lock_guard lock(state->mutex);
    return state->outcome.has_value();
  };
  for (;;) {
    auto wake = Clock::now() + tick;
    if (options.deadline) wake = std::min(wake, *options.deadline);
    if (options.run_context) {
      options.run_context(state->context, wake);
    } else {
      state->context.run_until(wake);
    }
    if (has_outcome()) break;
    if (options.deadline && Clock::now() >= *options.deadline) {
      detail::finish_elsewhere(std::move(state));
      return std::unexpected(WaitError::Kind::timed_out);
    }
    if (options.keep_waiting && !options.keep_waiting()) {
      if (has_outcome()) break;
      detail::finish_elsewhere(std::move(state));
      return std::unexpected(WaitError::Kind::interrupted);
    }
  }
  // Handlers the operation left ready (a lost race's timer) run here; anything still waiting
  // finishes elsewhere.
  if (!state->context.stopped()) state->context.poll();
  auto outcome = [&] {
    std::lock_guard lock(state->mutex);
    return std::move(*state->outcome);
  }();
  if (!state->context.stopped()) detail::finish_elsewhere(std::move(state));
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(std::get<0>(outcome));
  }
}

template <typename T, typename Executor>
std::expected<T, WaitError> block_on_until(const Executor& executor, asio::awaitable<T> operation,
                                           std::optional<Deadline> deadline) {
  return block_on(executor, std::move(operation), BlockOptions{.deadline = deadline});
}

}  // namespace tovrel::async
