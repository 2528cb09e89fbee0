// Awaits one endpoint operation under its request's timeout_ms (0: no deadline). When the
// deadline passes first, the operation is still driven to its end, never dropped half-way,
// and only then does the caller get a `Timeout` failure: the next request of a session
// therefore never meets the environment busy with a timed-out one. With a deadline the
// operation runs as a task of its own: given `starter`, that task starts right on the calling
// thread and its result resumes the caller on the thread that produced it (a lane's), with no
// hop through the event loop, and the deadline is an entry in the loop's `DeadlineWatch`
// rather than a timer of its own (whose cancelling would wake a loop thread per request);
// otherwise the deadline is a timer, and the task is spawned on the caller's executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "grpc/env/server/env_endpoint.hpp"
#include "grpc/env/server/detail/handler_failures.hpp"
#include "grpc/env/server/detail/deadline_watch.hpp"
#include "grpc/env/server/detail/inline_tasks.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/with_timeout.hpp"

namespace tovrel::grpc_layer {

namespace deadline_detail {

inline constexpr std::string_view log_target = "tovrel_grpc::env::server";

// timeout_ms as a duration, saturated: a deadline beyond the clock's range never comes.
inline async::Duration timeout_duration(std::uint64_t timeout_ms) {
  return async::duration_from_parts(timeout_ms / 1000, static_cast<std::uint32_t>((timeout_ms % 1000) * 1'000'000));
}

template <typename Reply>
grpc_layer::EndpointResult<Reply> from_outcome(std::string_view operation,
                                         std::expected<async::TaskOutcome<grpc_layer::EndpointResult<Reply>>,
                                                       async::WaitError>
                                             received) {
  if (!received) {
    // The task was destroyed before it finished: its event loop is shutting down.
    return std::unexpected(env_failure(EnvErrorCode::Cancelled,
                                       std::string(operation) + " was abandoned: the server is shutting down",
                                       false));
  }
  if (received->index() == 1) return std::unexpected(failure_from_exception(operation, std::get<1>(*received)));
  return std::move(std::get<0>(*received));
}

template <typename Reply>
asio::awaitable<grpc_layer::EndpointResult<Reply>> await_caught(std::string_view operation,
                                                          asio::awaitable<grpc_layer::EndpointResult<Reply>> future) {
  try {
    co_return co_await std::move(future);
  } catch (...) {
    co_return std::unexpected(failure_from_exception(operation, std::current_exception()));
  }
}

// Resumes the waiter of a request with a deadline once: with true when the task ended, with
// false when the deadline passed first. Whoever comes second finds the signal sent.
struct FirstOf {
  void signal(bool ended) {
    async::OneshotSender<bool> taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(sender);
    }
    // Outside the lock: the waiter may run on this thread up to its next wait.
    if (taken) (void)taken.send(ended);
  }
  std::mutex mutex;
  async::OneshotSender<bool> sender;
};

template <typename T>
asio::awaitable<void> run_then_signal(asio::awaitable<T> operation, async::OneshotSender<async::TaskOutcome<T>> reply,
                                      std::shared_ptr<FirstOf> first) {
  auto running = async::detail::run_to_oneshot(std::move(operation), std::move(reply));
  co_await std::move(running);
  first->signal(true);
}

}  // namespace deadline_detail

template <typename Reply>
asio::awaitable<grpc_layer::EndpointResult<Reply>> run_with_deadline(asio::awaitable<grpc_layer::EndpointResult<Reply>> operation,
                                                               std::string_view operation_name,
                                                               std::uint64_t timeout_ms,
                                                               InlineTasks* starter = nullptr) {
  using namespace deadline_detail;
  // Made before the co_await: g++ 12 may destroy the by-value arguments of a co_await
  // expression twice.
  if (timeout_ms == 0) {
    auto caught = await_caught<Reply>(operation_name, std::move(operation));
    co_return co_await std::move(caught);
  }

  const async::Deadline deadline = async::deadline_after(timeout_duration(timeout_ms));
  using Outcome = async::TaskOutcome<grpc_layer::EndpointResult<Reply>>;
  auto executor = co_await asio::this_coro::executor;
  DeadlineWatch* watch = starter != nullptr ? DeadlineWatch::of(executor) : nullptr;
  async::OneshotReceiver<Outcome> outcome;
  std::expected<Outcome, async::WaitError> in_time = std::unexpected(async::WaitError::Kind::timed_out);
  if (watch != nullptr) {
    // The task's end and the deadline race to resume this; the task's end does so on the thread
    // that produced it (a lane's), the deadline on the loop's.
    auto pair = async::make_oneshot<Outcome>();
    outcome = std::move(pair.second);
    auto first = std::make_shared<deadline_detail::FirstOf>();
    auto signal = async::make_oneshot<bool>();
    first->sender = std::move(signal.first);
    starter->start([operation = std::move(operation), reply = std::move(pair.first), first]() mutable {
      return deadline_detail::run_then_signal(std::move(operation), std::move(reply), std::move(first));
    });
    const DeadlineWatch::Key key = watch->add(deadline, [first] { first->signal(false); });
    auto waiting = signal.second.receive_on_sender_thread();
    auto ended = co_await std::move(waiting);
    watch->remove(key);
    if (!ended || *ended) {
      // Ended in time, or the task was destroyed unfinished (its loop shuts down): either way
      // the outcome is there, or closed.
      in_time = outcome.try_receive();
      if (!in_time && in_time.error() == async::WaitError::Kind::empty) {
        in_time = std::unexpected(async::WaitError::Kind::closed);
      }
    }
  } else if (starter != nullptr) {
    // A strand's loop: started through the set all the same (its tasks are waited for).
    auto pair = async::make_oneshot<Outcome>();
    outcome = std::move(pair.second);
    starter->start([operation = std::move(operation), reply = std::move(pair.first)]() mutable {
      return async::detail::run_to_oneshot(std::move(operation), std::move(reply));
    });
    auto waiting = outcome.receive_until_on_sender_thread(deadline);
    in_time = co_await std::move(waiting);
  } else {
    outcome = async::spawn_with_reply(executor, std::move(operation));
    auto waiting = outcome.receive_until(deadline);
    in_time = co_await std::move(waiting);
  }
  if (in_time || in_time.error() != async::WaitError::Kind::timed_out) {
    co_return from_outcome<Reply>(operation_name, std::move(in_time));
  }
  // A result that arrived at the same wake-up as the deadline still counts as in time.
  auto ready = outcome.try_receive();
  if (ready || ready.error() != async::WaitError::Kind::empty) {
    co_return from_outcome<Reply>(operation_name, std::move(ready));
  }

  const std::string operation_text(operation_name);
  if (log::enabled(log_target, log::Level::warn)) {
    log::emit(log_target, log::Level::warn,
              operation_text + " exceeded " + std::to_string(timeout_ms) +
                  "ms deadline; draining the in-flight operation to completion before serving the next request to "
                  "avoid concurrent access to the environment",
              {log::field("operation", operation_text), log::field("timeout_ms", timeout_ms)});
  }
  auto finished = co_await outcome.receive();
  auto late = from_outcome<Reply>(operation_name, std::move(finished));
  if (late) {
    if (log::enabled(log_target, log::Level::warn)) {
      log::emit(log_target, log::Level::warn,
                operation_text + " completed after its deadline; result discarded (client already received a "
                                 "timeout error)",
                {log::field("operation", operation_text)});
    }
  } else if (log::enabled(log_target, log::Level::warn)) {
    log::emit(log_target, log::Level::warn,
              operation_text + " failed after its deadline; error discarded (client already received a timeout "
                               "error)",
              {log::field("operation", operation_text), log::field("error", late.error().to_string())});
  }
  co_return std::unexpected(env_failure(EnvErrorCode::Timeout,
                                        operation_text + " timed out after " + std::to_string(timeout_ms) + "ms",
                                        true));
}

}  // namespace tovrel::grpc_layer
