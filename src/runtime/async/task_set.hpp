// A set of spawned tasks that can be joined and cancelled together. Each task runs on its own
// strand of the given executor, so it never runs on two threads at once and a cancellation
// reaches it on its own strand; over a serial executor (one that never runs two of its
// handlers at once: an io_context run by one thread at a time) the tasks run on it directly,
// which gives the same guarantees without a strand per task and its extra dispatch on every
// resumption. Any thread may spawn, cancel or ask the size; `join` is awaited from any
// executor. A task's exception is logged (target `tovrel_async::task_set`) and never ends the
// set. Destroying the set cancels the tasks still running but does not wait for them; their
// state lives as long as they do. Cost per task: one strand (none when serial), one
// cancellation signal, two short mutex sections.
#pragma once

#include "runtime/async/wait_error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>

namespace tovrel::async {

class TaskSet {
 public:
  enum class Executor : bool { concurrent, serial };

  explicit TaskSet(asio::any_io_executor executor, Executor kind = Executor::concurrent);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<void> task);
  // Until no task is left, counting tasks spawned while waiting; `cancelled` if the joining
  // coroutine is cancelled.
  asio::awaitable<std::expected<void, WaitError>> join() const;
  // Sends a terminal cancellation to every running task. A task sees it at its next wait:
  // the primitives here end with `cancelled`, Asio's own operations throw operation_aborted.
  void cancel_all();
  std::size_t size() const;

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  struct State;
  static asio::awaitable<std::expected<void, WaitError>> join_impl(std::shared_ptr<State> state);

  asio::any_io_executor executor_;
  bool serial_;
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::async
