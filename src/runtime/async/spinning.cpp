/*
 * Reads the process's CPU affinity and the on/off environment switches used by the spin-wait
 * helpers.
 */
#include "runtime/async/spinning.hpp"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace tovrel::async {

int usable_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A pid of 0 selects the calling thread. If the mask cannot be read, hardware_concurrency is
  // used instead, and it may itself report 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

bool switched_off(const char* variable) noexcept {
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  for (const char* word : {"0", "off", "OFF", "no", "NO", "false", "FALSE"}) {
    if (std::strcmp(value, word) == 0) return true;
  }
  return false;
}

}  // namespace tovrel::async
