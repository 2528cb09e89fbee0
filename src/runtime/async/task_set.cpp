/*
 * Tracks spawned coroutines in a shared State, keyed by an increasing id, each with its optional
 * strand and its own cancellation signal. spawn registers a task under the mutex, then co_spawns
 * it with a completion handler that logs any exception and calls finished. finished removes the
 * entry and, once the map is empty, resumes every queued joiner. cancel_all snapshots the running
 * map and posts each task's signal emission onto that task's own executor. join returns at once
 * when nothing runs; otherwise it parks a wait node in the joiners queue.
 */
#include "runtime/async/task_set.hpp"

#include "runtime/async/forced_unwind.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "runtime/async/detail/wait_node.hpp"

namespace tovrel::async {

namespace {
constexpr std::string_view log_target = "tovrel_async::task_set";
}

struct TaskSet::State {
  using JoinResult = std::expected<void, WaitError>;
  using JoinNode = detail::WaitNode<JoinResult>;

  // cancel_all copies these entries out of the map, so the signal is shared rather than owned by
  // the map entry.
  struct Task {
    std::optional<asio::strand<asio::any_io_executor>> strand;  // absent over a serial executor
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  std::mutex mutex;
  // Ids are never reused, so a late emit for a finished task cannot match a newer task.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Task> running;
  detail::WaitQueue<JoinNode> joiners;

  void finished(std::uint64_t id) {
    std::deque<std::shared_ptr<JoinNode>> woken;
    {
      std::lock_guard lock(mutex);
      running.erase(id);
      // Joiners wake only when the map becomes empty; a task spawned before that point keeps them
      // waiting.
      if (running.empty()) woken = joiners.take_all();
    }
    for (auto& node : woken) {
      // Resumed outside the lock; a joiner whose try_claim fails is skipped.
      if (node->try_claim()) node->resume({});
    }
  }
};

TaskSet::TaskSet(asio::any_io_executor executor, Executor kind)
    : executor_(std::move(executor)), serial_(kind == Executor::serial), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  std::optional<asio::strand<asio::any_io_executor>> strand;
  if (!serial_) strand.emplace(asio::make_strand(executor_));
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Registering the task before co_spawn means size and join already count it, and finished
    // always finds an entry to erase.
    state_->running.emplace(id, State::Task{strand, signal});
  }
  // Binding the handler to the signal's slot makes the spawned coroutine cancellable through that
  // signal. Capturing the signal keeps it alive until the task completes.
  auto finished = asio::bind_cancellation_slot(signal->slot(), [state = state_, id, signal](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::system_error& failure) {
        // A cancelled Asio operation ends with operation_aborted, which is the expected result of
        // cancel_all, so it is not logged.
        if (failure.code() != asio::error::operation_aborted) {
          TOVREL_WARN(log_target, "task failed", log::field("error", failure.what()));
        }
      } catch (const std::exception& failure) {
        TOVREL_WARN(log_target, "task failed", log::field("error", failure.what()));
      } catch (...) {
        rethrow_if_forced_unwind();
        TOVREL_WARN(log_target, "task failed", log::field("error", "unknown exception"));
      }
    }
    // Reached after any exception is handled, so a failing task still leaves the set and can
    // release joiners.
    state->finished(id);
  });
  if (strand) {
    asio::co_spawn(*strand, std::move(task), std::move(finished));
  } else {
    asio::co_spawn(executor_, std::move(task), std::move(finished));
  }
}

void TaskSet::cancel_all() {
  std::vector<std::pair<std::uint64_t, State::Task>> tasks;
  {
    std::lock_guard lock(state_->mutex);
    // The map is copied under the lock and emission happens outside it, since each emit is posted
    // to another executor.
    tasks.assign(state_->running.begin(), state_->running.end());
  }
  for (auto& [id, task] : tasks) {
    // Emitted where the task runs (its strand, or the serial executor), where its completion
    // also runs, so a signal never reaches a task that has already finished.
    auto emit = [state = state_, id = id, signal = task.signal] {
      {
        std::lock_guard lock(state->mutex);
        if (!state->running.contains(id)) return;
      }
      signal->emit(asio::cancellation_type::terminal);
    };
    if (task.strand) {
      asio::post(*task.strand, std::move(emit));
    } else {
      asio::post(executor_, std::move(emit));
    }
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

asio::awaitable<std::expected<void, WaitError>> TaskSet::join() const { return join_impl(state_); }

asio::awaitable<std::expected<void, WaitError>> TaskSet::join_impl(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mutex);
    // With nothing running, join succeeds without suspending.
    if (state->running.empty()) co_return State::JoinResult{};
  }
  auto registry = co_await detail::current_registry();
  auto node = std::make_shared<State::JoinNode>(
      std::monostate{},
      [](WaitError::Kind kind, std::monostate&) -> State::JoinResult { return std::unexpected(kind); },
      std::move(registry));
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto enqueue = [state](const std::shared_ptr<State::JoinNode>& node) {
    {
      std::lock_guard lock(state->mutex);
      // Checked again under the mutex because the last task may have finished since the first
      // check. In that case the node is resumed directly, since a queued node would never be
      // woken.
      if (!state->running.empty()) {
        state->joiners.push(node);
        return;
      }
    }
    if (node->try_claim()) node->resume({});
  };
  co_return co_await detail::suspend(std::move(node), std::move(enqueue), {});
}

}  // namespace tovrel::async
