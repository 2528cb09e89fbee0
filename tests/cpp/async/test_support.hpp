// Helpers shared by the async tests: run a coroutine to completion on a loop from the test
// thread.
#pragma once

#include "runtime/async/async.hpp"

#include <gtest/gtest.h>

namespace tovrel::async::testing {

// Runs `operation` on `loop` and returns its value; fails the test if it takes over 10 s.
template <typename T>
T run(EventLoop& loop, asio::awaitable<T> operation) {
  auto result = block_on(loop.executor(), std::move(operation),
                         BlockOptions{.deadline = deadline_after(std::chrono::seconds(10))});
  if (!result) {
    ADD_FAILURE() << "operation did not finish: " << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tovrel::async::testing
