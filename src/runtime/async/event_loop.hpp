// An owned event loop: one io_context run by N named threads until stopped. Work may be
// posted from any thread. `stop` makes every thread return after its current handler (queued
// handlers are not run); `join` waits for them. Both may be called from any thread, any number
// of times; a thread of the loop that calls `join` is detached instead of joined (it cannot
// wait for itself). Destruction stops and joins. A handler that throws is logged and the loop
// goes on. Thread names are cut to the 15 bytes Linux keeps. A loop may take spare threads
// for a while, standing in for threads held by calls that nobody waits for any more. A thread
// that resumes a wait of the async primitives on this loop keeps its context object until it
// has let go of it, so the context may be freed a moment after the loop, on that thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::async {

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(std::string_view name);

class EventLoop {
 public:
  struct Options {
    std::string name = "tovrel-loop";  // one thread: the name; several: "<name>-<i>"
    std::size_t threads = 1;
  };

  explicit EventLoop(Options options);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return *context_; }
  asio::any_io_executor executor() { return context_->get_executor(); }
  // The context object alone (not its threads), for a thread of another owner that may post
  // to this loop after the loop itself is gone: its post then waits in the context, or is
  // destroyed with it, instead of touching freed memory.
  std::shared_ptr<asio::io_context> shared_context() const { return context_; }
  std::size_t thread_count() const { return thread_count_; }
  const std::string& name() const { return name_; }

  // True on one of this loop's threads (while it runs a handler).
  bool running_in_this_thread() const { return context_->get_executor().running_in_this_thread(); }
  bool stopped() const { return context_->stopped(); }

  void stop();
  void join();

  // For a loop some of whose tasks were abandoned rather than ended, where the owner cannot
  // let them run on (`hold_open` and `retire` are the way that frees everything once they
  // end): such a task may still touch the loop's context from another thread when it ends,
  // after the loop is gone. The destructor then stops and joins the threads but keeps the
  // context object for the rest of the process (a few kilobytes and three descriptors): what
  // the late task posts waits there and never runs, instead of landing in freed memory.
  void keep_context_after_destruction() { keep_context_ = true; }

  // For a task that its owner may abandon (a serve whose drain runs out, a close past its
  // time-out): while the task holds the token, a loop handed to `retire` keeps running, so
  // the task runs on to its end and nothing it posts lands in a stopped or freed loop. Any
  // thread; the task drops the token when it ends.
  std::shared_ptr<void> hold_open();
  // `hold_open` of the loop whose thread is calling; null on any other thread.
  static std::shared_ptr<void> hold_current_open();

  // How an owner lets its loop go without waiting for the tasks it abandoned: with no token
  // of `hold_open` left, the loop is stopped, joined and destroyed right here; otherwise that
  // is done on a thread of its own once the last token is dropped, the loop running its tasks
  // until then (for ever, if one of them never ends). Not from a thread of the loop.
  static void retire(std::unique_ptr<EventLoop> loop);

  // For a thread of this loop held by a call that nobody waits for any more: `add_spare`
  // starts a thread that runs the loop beside the others, and `release_spare`, once that call
  // has returned, lets one spare go (after the handler it runs, or within 100 ms when idle).
  // Any thread; nothing is started once the loop is stopped.
  void add_spare();
  void release_spare();

  // The loop whose thread is calling, or null on any other thread.
  static EventLoop* current();

 private:
  void run_thread(std::string thread_name);
  void run_spare(std::string thread_name);
  // Runs the context as `run` does (all of it, or one handler within `limit`), logging what a
  // handler throws; false once the context has stopped.
  bool run_logging_throws(std::optional<std::chrono::milliseconds> limit);
  bool take_leave();

  struct Holds {
    std::mutex mutex;
    std::condition_variable released;
    std::size_t count = 0;  // under mutex
  };

  std::string name_;
  std::size_t thread_count_;
  std::shared_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;  // a spare that leaves takes itself out
  std::size_t spares_started_ = 0;     // under join_mutex_, for the spares' names
  std::atomic<std::size_t> leaving_{0};
  std::atomic<bool> keep_context_{false};
  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
};

}  // namespace tovrel::async
