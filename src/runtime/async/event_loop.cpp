#include "runtime/async/event_loop.hpp"

#include "base/log.hpp"
#include "runtime/async/forced_unwind.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

namespace tovrel::async {

namespace {
constexpr std::string_view log_target = "tovrel_async::event_loop";
}

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

EventLoop::EventLoop(Options options)
    : name_(std::move(options.name)),
      thread_count_(std::max<std::size_t>(options.threads, 1)),
      context_(static_cast<int>(std::min<std::size_t>(thread_count_, 1 << 16))),
      work_(asio::make_work_guard(context_)) {
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    std::string thread_name = thread_count_ == 1 ? name_ : name_ + "-" + std::to_string(i);
    threads_.emplace_back([this, thread_name = std::move(thread_name)]() mutable { run_thread(std::move(thread_name)); });
  }
}

EventLoop::~EventLoop() {
  stop();
  join();
}

void EventLoop::run_thread(std::string thread_name) {
  set_current_thread_name(thread_name);
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& error) {
      TOVREL_ERROR(log_target, "event loop handler threw", log::field("loop", name_),
                   log::field("error", error.what()));
    } catch (...) {
      rethrow_if_forced_unwind();
      TOVREL_ERROR(log_target, "event loop handler threw", log::field("loop", name_),
                   log::field("error", "unknown exception"));
    }
  }
}

void EventLoop::stop() {
  std::lock_guard lock(join_mutex_);
  work_.reset();
  context_.stop();
}

void EventLoop::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(join_mutex_);
    threads.swap(threads_);
  }
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    if (thread.get_id() == self) {
      TOVREL_ERROR(log_target, "event loop joined from its own thread; that thread is detached",
                   log::field("loop", name_));
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace tovrel::async
