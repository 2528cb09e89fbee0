// A blocking mutex that remembers a holder which left by an exception: every later lock
// throws std::logic_error with the lock's fixed text ("route entry poisoned"), which the
// engine's hand-off turns into an internal error instead of trusting half-changed state.
// Any thread; held only for short sections that never wait.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>

namespace tovrel::model {

class PoisonMutex {
 public:
  explicit PoisonMutex(const char* poisoned_text) : poisoned_text_(poisoned_text) {}

  class Guard {
   public:
    explicit Guard(PoisonMutex& mutex) : mutex_(mutex), exceptions_(std::uncaught_exceptions()) {
      mutex_.mutex_.lock();
      if (mutex_.poisoned_) {
        mutex_.mutex_.unlock();
        throw std::logic_error(mutex_.poisoned_text_);
      }
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) mutex_.poisoned_ = true;
      mutex_.mutex_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisonMutex& mutex_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  const char* poisoned_text_;
};

}  // namespace tovrel::model
