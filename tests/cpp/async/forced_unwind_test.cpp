/*
 * Checks that rethrow_if_forced_unwind tells a thread's forced unwind, started by pthread_exit,
 * apart from an ordinary exception inside catch-all handlers.
 */
#include "runtime/async/forced_unwind.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tovrel::async {
namespace {

// A thread ended by pthread_exit inside a catch-all: without the rethrow the process aborts.
TEST(ForcedUnwind, PassesAThreadExitOnAndKeepsOrdinaryExceptions) {
  std::atomic<bool> cleaned_up{false};
  std::atomic<bool> went_on{false};
  std::thread exiting([&] {
    struct Cleanup {
      std::atomic<bool>& flag;
      ~Cleanup() { flag = true; }
    } cleanup{cleaned_up};
    try {
      ::pthread_exit(nullptr);
    } catch (...) {
      // Passes the unwind on, so neither assignment to went_on runs.
      rethrow_if_forced_unwind();
      went_on = true;
    }
    went_on = true;
  });
  exiting.join();
  // Unwinding still runs the destructors of locals, so the flag is set as the thread ends.
  EXPECT_TRUE(cleaned_up);
  EXPECT_FALSE(went_on);

  bool handled = false;
  try {
    throw std::runtime_error("ordinary");
  } catch (...) {
    rethrow_if_forced_unwind();
    handled = true;
  }
  EXPECT_TRUE(handled);
}

}  // namespace
}  // namespace tovrel::async
