#include "grpc/env/server/detail/inline_tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "runtime/async/forced_unwind.hpp"
#include "runtime/async/oneshot.hpp"

namespace tovrel::grpc_layer {

namespace {
constexpr std::string_view log_target = "tovrel_grpc::env::server";
}  // namespace

struct InlineTasks::State {
  explicit State(asio::any_io_executor loop) : executor(std::move(loop)) {}

  asio::any_io_executor executor;
  mutable std::mutex mutex;
  std::vector<async::OneshotSender<Task>> parked;
  std::vector<async::OneshotSender<std::monostate>> idle_waiters;
  std::size_t running = 0;
  bool closed = false;

  // Parks a coroutine behind `next` unless the set is closed (false then). After a task
  // (`ran`), counts it as ended and wakes the idle waiters when it was the last one running.
  bool park(async::OneshotSender<Task> next, bool ran) {
    std::vector<async::OneshotSender<std::monostate>> woken;
    bool parks = false;
    {
      std::lock_guard lock(mutex);
      if (ran) --running;
      if (ran && running == 0) woken = std::exchange(idle_waiters, {});
      if (!closed) {
        parked.push_back(std::move(next));
        parks = true;
      }
    }
    for (auto& waiter : woken) (void)waiter.send(std::monostate{});
    return parks;
  }
};

namespace {

// Every awaitable is made before its co_await: g++ 12 may destroy the non-trivial
// temporaries of a co_await expression twice.
asio::awaitable<void> run_task(InlineTasks::Task& task) {
  try {
    auto running = task();
    co_await std::move(running);
  } catch (const std::exception& error) {
    TOVREL_WARN(log_target, "request task failed", log::field("error", error.what()));
  } catch (...) {
    async::rethrow_if_forced_unwind();
    TOVREL_WARN(log_target, "request task failed", log::field("error", "unknown exception"));
  }
}

}  // namespace

asio::awaitable<void> InlineTasks::run_parked(std::shared_ptr<InlineTasks::State> state, InlineTasks::Task task) {
  for (;;) {
    const bool ran = static_cast<bool>(task);
    if (ran) {
      auto running = run_task(task);
      co_await std::move(running);
      task = nullptr;  // lets go of what the task held (the session's reply sink) before parking
    }
    // Not a structured binding: g++ 12 frees those twice in a coroutine frame.
    auto hand_over = async::make_oneshot<InlineTasks::Task>();
    if (!state->park(std::move(hand_over.first), ran)) co_return;
    // The starting thread resumes this coroutine itself, up to the task's first wait.
    auto receiving = hand_over.second.receive_on_sender_thread();
    auto next = co_await std::move(receiving);
    if (!next) co_return;  // the set closed
    task = std::move(*next);
  }
}

InlineTasks::InlineTasks(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

InlineTasks::~InlineTasks() { close(); }

void InlineTasks::reserve(std::size_t count) {
  for (std::size_t spawned = 0; spawned < count; ++spawned) {
    asio::co_spawn(state_->executor, run_parked(state_, Task()), asio::detached);
  }
}

void InlineTasks::start(Task task) {
  async::OneshotSender<Task> parked;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
    if (!state_->parked.empty()) {
      parked = std::move(state_->parked.back());
      state_->parked.pop_back();
    }
  }
  if (parked) {
    auto sent = parked.send(std::move(task));
    if (sent) return;
    // That coroutine is gone (its loop was torn down): a new one takes the task.
    task = std::move(sent.error());
  }
  asio::co_spawn(state_->executor, run_parked(state_, std::move(task)), asio::detached);
}

asio::awaitable<void> InlineTasks::idle() const { return idle_impl(state_); }

asio::awaitable<void> InlineTasks::idle_impl(std::shared_ptr<State> state) {
  async::OneshotReceiver<std::monostate> done;
  {
    std::lock_guard lock(state->mutex);
    if (state->running == 0) co_return;
    auto pair = async::make_oneshot<std::monostate>();
    state->idle_waiters.push_back(std::move(pair.first));
    done = std::move(pair.second);
  }
  auto waiting = done.receive_on_sender_thread();
  (void)co_await std::move(waiting);
}

void InlineTasks::close() {
  std::vector<async::OneshotSender<Task>> parked;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    parked = std::exchange(state_->parked, {});
  }
  // Dropped unsent: each parked coroutine wakes with `closed` and ends.
}

std::size_t InlineTasks::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace tovrel::grpc_layer
