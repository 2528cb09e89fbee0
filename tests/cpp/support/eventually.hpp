// Waiting from a test thread for a state that other threads reach in their own time (a thread
// naming itself, a lane taking a command, a session freed). The test polls the state up to a
// deadline long enough for a loaded machine under the sanitizers: a test never assumes that a
// sleep was long enough, and a state that never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace tovrel::testing {

// How long a test waits for a state the code promises to reach: only a fault takes this long.
inline constexpr std::chrono::seconds eventually_limit{30};

// True as soon as `condition` holds; false if it still does not after `limit`.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration limit = eventually_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovrel::testing
