// An owned event loop: one io_context run by N named threads until stopped. Work may be
// posted from any thread. `stop` makes every thread return after its current handler (queued
// handlers are not run); `join` waits for them. Both may be called from any thread, any number
// of times; a thread of the loop that calls `join` is detached instead of joined (it cannot
// wait for itself). Destruction stops and joins. A handler that throws is logged and the loop
// goes on. Thread names are cut to the 15 bytes Linux keeps.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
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

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return thread_count_; }
  const std::string& name() const { return name_; }

  // True on one of this loop's threads (while it runs a handler).
  bool running_in_this_thread() const { return context_.get_executor().running_in_this_thread(); }
  bool stopped() const { return context_.stopped(); }

  void stop();
  void join();

 private:
  void run_thread(std::string thread_name);

  std::string name_;
  std::size_t thread_count_;
  mutable asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex join_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace tovrel::async
