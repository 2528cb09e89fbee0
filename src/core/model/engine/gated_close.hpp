// The close of a model behind the lock that lets one call reach it at a time (the model
// server's served-model lock, the local run's gate): the close waits behind a running call,
// then runs the model's close hook; the optional time-out bounds both. Once the time-out has
// passed, or the caller has abandoned the close, the close hook is never called: a wait that
// gets the lock afterwards gives it back untouched. `join_close_result` joins the close's
// outcome to what came before it. Both are used by `serve_model` and `run_local_model`.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/engine/model_engine.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/deadline.hpp"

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

 private:
  static constexpr int kClaimed = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state_{0};
};

// `keep` owns `lock` and `model`, so an abandoned wait keeps them alive. A time-out is a
// time-out error carrying `close_timeout`; an abandoned close fails with an internal error
// nobody reads. `abandon` may be null.
asio::awaitable<ModelResult<void>> close_behind_gate(std::shared_ptr<void> keep, const async::AsyncMutex& lock,
                                                     ServedModel& model, std::optional<async::Duration> close_timeout,
                                                     std::shared_ptr<CloseAbandon> abandon);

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
