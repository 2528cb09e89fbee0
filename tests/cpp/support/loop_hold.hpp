// Ordering a test's steps against work on a loop without trusting a sleep. `wait_for_queued`
// returns once an executor has run what was queued on it before: on a strand, or a loop of one
// thread, a coroutine spawned there has then reached its first wait (a request it stamps and
// queues before that wait is queued). `LoopHold` keeps one of a loop's threads in a handler of
// the test until released: on a loop of one thread, nothing queued before it is left waiting
// and nothing due meanwhile (a timer, a resumed wait) runs until the release.
#pragma once

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "support/eventually.hpp"

namespace tovrel::testing {

// False (and the test failed) if the executor did not get there within `eventually_limit`.
template <typename Executor>
bool wait_for_queued(const Executor& executor) {
  auto ran = asio::post(executor, asio::use_future);
  if (ran.wait_for(eventually_limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "the executor never ran the work queued on it";
  return false;
}

class LoopHold {
 public:
  template <typename Executor>
  explicit LoopHold(const Executor& executor) {
    std::promise<void> entered;
    auto inside = entered.get_future();
    asio::post(executor, [entered = std::move(entered), released = release_.get_future().share()]() mutable {
      entered.set_value();
      released.wait();
    });
    if (inside.wait_for(eventually_limit) != std::future_status::ready) ADD_FAILURE() << "the loop never took the hold";
  }
  ~LoopHold() { release(); }
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace tovrel::testing
