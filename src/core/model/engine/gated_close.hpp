// The close of a model behind the lock that lets one call reach it at a time (the model
// server's served-model lock, the local run's gate): the close waits behind a running call,
// then runs the model's close hook; the optional time-out bounds both. Once the time-out has
// passed, or the caller has abandoned the close, the close hook is never called: a wait that
// gets the lock afterwards gives it back untouched. Model calls that run beside the lock (the
// model server's configure hooks) are counted by `CallsBesideGate`: the close hook starts only
// after the last of them returned. `join_close_result` joins the close's outcome to what came
// before it. Both are used by `serve_model` and `run_local_model`.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/engine/model_engine.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/semaphore.hpp"

namespace tovrel::model {

// Decides, once, between the close hook running and the close being given up. Shared by the
// close and whoever may give up on it (a second Ctrl-C); any thread.
class CloseAbandon {
 public:
  // From now on the close hook is not called, unless it has already started.
  void abandon() {
    int open = 0;
    state_.compare_exchange_strong(open, kAbandoned);
  }
  // True once, for the close that may call the hook; false after `abandon`.
  bool claim() {
    int open = 0;
    return state_.compare_exchange_strong(open, kClaimed);
  }
  // Whether the close was given up before its hook started: no model call may start any more.
  bool abandoned() const { return state_.load() == kAbandoned; }

 private:
  static constexpr int kClaimed = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state_{0};
};

// Model calls that do not take the gate's lock; each holds an entry while it runs. The close
// takes every entry once it holds the lock, so its hook starts after the last such call
// returned, and no entry is given out from the moment the close waits for them. Any thread.
class CallsBesideGate {
 public:
  // None once the close has begun to wait (or has finished waiting).
  std::optional<async::Semaphore::Permit> enter() const {
    auto entered = entries_.try_acquire();
    if (!entered) return std::nullopt;
    return std::move(*entered);
  }
  // Completes when every entry has been given back; none is given out afterwards.
  asio::awaitable<async::Semaphore::Result> close_all() const { return entries_.acquire(kEntries); }

 private:
  // More than can ever run at once; the close asks for all of them.
  static constexpr std::size_t kEntries = std::numeric_limits<std::size_t>::max() / 2;
  async::Semaphore entries_{kEntries};
};

// `keep` owns `lock`, `model` and `beside`, so an abandoned wait keeps them alive. A time-out is a
// time-out error carrying `close_timeout`; an abandoned close fails with an internal error
// nobody reads. `abandon` may be null.
asio::awaitable<ModelResult<void>> close_behind_gate(std::shared_ptr<void> keep, const async::AsyncMutex& lock,
                                                     ServedModel& model, std::optional<async::Duration> close_timeout,
                                                     std::shared_ptr<CloseAbandon> abandon,
                                                     const CallsBesideGate* beside = nullptr);

// The outcome of an operation followed by the close hook: the operation's outcome when the
// close succeeded, the close's error when only the close failed, and two failures as one
// internal error "{context}: {operation's error}; close hook failed: {close's error}".
template <typename T>
std::expected<T, CoreError> join_close_result(std::expected<T, CoreError> outcome,
                                              std::expected<void, CoreError> closed, std::string_view context) {
  if (closed) return outcome;
  if (outcome) return std::unexpected(std::move(closed.error()));
  return std::unexpected(CoreError::internal(std::string(context) + ": " + outcome.error().to_string() +
                                             "; close hook failed: " + closed.error().to_string()));
}

}  // namespace tovrel::model
