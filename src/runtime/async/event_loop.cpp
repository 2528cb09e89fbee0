#include "runtime/async/event_loop.hpp"

#include "base/log.hpp"
#include "runtime/async/detail/waiter_registry.hpp"
#include "runtime/async/forced_unwind.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

namespace tovrel::async {

namespace {
constexpr std::string_view log_target = "tovrel_async::event_loop";
// How long an idle spare sleeps before it looks again whether it may leave.
constexpr std::chrono::milliseconds spare_idle_check{100};
thread_local EventLoop* current_loop = nullptr;
}  // namespace

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

EventLoop::EventLoop(Options options)
    : name_(std::move(options.name)),
      thread_count_(std::max<std::size_t>(options.threads, 1)),
      context_(std::make_shared<asio::io_context>(static_cast<int>(std::min<std::size_t>(thread_count_, 1 << 16)))),
      work_(asio::make_work_guard(*context_)) {
  // A resume of a parked wait posts into the context, then drops its work on it: the context
  // must outlive both, even when its loop is destroyed in between.
  detail::registry_for(*context_)->set_owner(context_);
  threads_.reserve(thread_count_);
  for (std::size_t i = 0; i < thread_count_; ++i) {
    std::string thread_name = thread_count_ == 1 ? name_ : name_ + "-" + std::to_string(i);
    threads_.emplace_back([this, thread_name = std::move(thread_name)]() mutable { run_thread(std::move(thread_name)); });
  }
}

EventLoop::~EventLoop() {
  stop();
  join();
  if (keep_context_) {
    // Kept to the end of the process on purpose: a few kilobytes and descriptors a loop.
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::shared_ptr<asio::io_context>>();
    std::lock_guard lock(kept_mutex);
    kept->push_back(std::move(context_));
  }
}

void EventLoop::run_thread(std::string thread_name) {
  set_current_thread_name(thread_name);
  current_loop = this;
  while (run_logging_throws(std::nullopt)) {
  }
}

bool EventLoop::run_logging_throws(std::optional<std::chrono::milliseconds> limit) {
  try {
    if (limit) {
      context_->run_one_for(*limit);
      return !context_->stopped();
    }
    context_->run();
    return false;
  } catch (const std::exception& error) {
    TOVREL_ERROR(log_target, "event loop handler threw", log::field("loop", name_), log::field("error", error.what()));
  } catch (...) {
    rethrow_if_forced_unwind();
    TOVREL_ERROR(log_target, "event loop handler threw", log::field("loop", name_),
                 log::field("error", "unknown exception"));
  }
  return true;
}

EventLoop* EventLoop::current() { return current_loop; }

std::shared_ptr<void> EventLoop::hold_open() {
  struct Token {
    explicit Token(std::shared_ptr<Holds> holds) : holds(std::move(holds)) {
      std::lock_guard lock(this->holds->mutex);
      ++this->holds->count;
    }
    ~Token() {
      {
        std::lock_guard lock(holds->mutex);
        --holds->count;
      }
      holds->released.notify_all();
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    std::shared_ptr<Holds> holds;
  };
  return std::make_shared<Token>(holds_);
}

std::shared_ptr<void> EventLoop::hold_current_open() {
  return current_loop != nullptr ? current_loop->hold_open() : nullptr;
}

void EventLoop::retire(std::unique_ptr<EventLoop> loop) {
  if (!loop) return;
  auto holds = loop->holds_;
  auto released = [holds] {
    std::unique_lock lock(holds->mutex);
    holds->released.wait(lock, [&holds] { return holds->count == 0; });
  };
  bool held = false;
  {
    std::lock_guard lock(holds->mutex);
    held = holds->count > 0;
  }
  if (!held) {
    loop.reset();
    return;
  }
  std::string thread_name = loop->name_ + "-reap";
  // Shared, so that a thread that fails to start leaves the loop here rather than freeing it.
  std::shared_ptr<EventLoop> kept(std::move(loop));
  try {
    std::thread([kept, released, thread_name = std::move(thread_name)]() mutable {
      set_current_thread_name(thread_name);
      released();
      kept.reset();
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  // No thread to spare: waiting here is the only alternative to freeing a loop that an
  // abandoned task still runs on.
  released();
}

void EventLoop::add_spare() {
  std::lock_guard lock(join_mutex_);
  if (!work_) return;
  std::string thread_name = name_ + "-" + std::to_string(thread_count_ + spares_started_++);
  threads_.emplace_back([this, thread_name = std::move(thread_name)]() mutable { run_spare(std::move(thread_name)); });
}

void EventLoop::release_spare() { leaving_.fetch_add(1); }

bool EventLoop::take_leave() {
  std::size_t owed = leaving_.load();
  while (owed > 0) {
    if (leaving_.compare_exchange_weak(owed, owed - 1)) return true;
  }
  return false;
}

void EventLoop::run_spare(std::string thread_name) {
  set_current_thread_name(thread_name);
  current_loop = this;
  while (!take_leave()) {
    if (!run_logging_throws(spare_idle_check)) return;  // stopped: `join` has it
  }
  // Leaving a loop that goes on: nobody will join this thread.
  std::lock_guard lock(join_mutex_);
  const auto self = std::this_thread::get_id();
  auto found = std::find_if(threads_.begin(), threads_.end(),
                            [self](const std::thread& thread) { return thread.get_id() == self; });
  if (found != threads_.end()) {
    found->detach();
    threads_.erase(found);
  }
}

void EventLoop::stop() {
  std::lock_guard lock(join_mutex_);
  work_.reset();
  context_->stop();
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
