// `InlineTasks`: starts request handlings right on the calling thread (the polling thread that
// has just read a request) instead of posting them to the event loop. Each start hands the
// task to a coroutine parked in the set, which the hand-over resumes on the spot, so the task
// runs here up to its first wait (for a lane request: until the lane has its command) and
// then goes on wherever that wait resumes it. A set with no coroutine parked spawns one (one
// post to the loop; `reserve` spawns some ahead); a coroutine parks again once its task is
// done, so a session keeps as many as it had requests in flight at once. Any thread may start tasks and wait for them;
// the executor must be a plain io_context's, whose coroutines may resume on another thread
// (a strand's never do, and then every start is a post). Cost per start: one one-shot and two
// short mutex sections.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

namespace tovrel::grpc_layer {

class InlineTasks {
 public:
  // Must not throw: an escaped exception is logged and the task counts as finished.
  using Task = std::move_only_function<asio::awaitable<void>()>;

  explicit InlineTasks(asio::any_io_executor executor);
  // Closes the set; tasks still running finish on their own.
  ~InlineTasks();
  InlineTasks(const InlineTasks&) = delete;
  InlineTasks& operator=(const InlineTasks&) = delete;

  // Spawns `count` coroutines that park at once, so that the first tasks need no post.
  void reserve(std::size_t count);
  // Runs `task` on a parked coroutine, on this thread up to its first wait.
  void start(Task task);
  // Completes once no task started here is running, counting those started meanwhile. The
  // thread that finished the last one resumes the waiter (up to its next wait), as a lane's
  // reply does.
  asio::awaitable<void> idle() const;
  // Lets the parked coroutines end; later starts spawn a coroutine each.
  void close();
  std::size_t running() const;

 private:
  struct State;
  // Runs `task`, then parks for the next one until the set closes or the hand-over goes away.
  static asio::awaitable<void> run_parked(std::shared_ptr<State> state, Task task);
  static asio::awaitable<void> idle_impl(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::grpc_layer
