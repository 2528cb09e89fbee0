#include "python/server/lane_cpu.hpp"

#include <sched.h>

namespace tovrel::python {

namespace {

// The calling thread's pin. `original` is its affinity before its first pin (the process's,
// as a thread inherits it), given back when it lets go.
struct ThreadPin {
  bool pinned = false;
  int cpu = -1;
  bool has_original = false;
  cpu_set_t original;
  std::chrono::steady_clock::time_point until;
};

thread_local ThreadPin this_thread_pin;

void unpin(ThreadPin& pin) noexcept {
  if (!pin.pinned) return;
  pin.pinned = false;
  pin.cpu = -1;
  (void)sched_setaffinity(0, sizeof(pin.original), &pin.original);
}

// Moves the calling thread to `target` alone; false when it may not run there.
bool pin_to(ThreadPin& pin, int target) noexcept {
  if (target < 0 || target >= CPU_SETSIZE) return false;
  if (pin.pinned && pin.cpu == target) return true;
  if (!pin.has_original) {
    if (sched_getaffinity(0, sizeof(pin.original), &pin.original) != 0) return false;
    pin.has_original = true;
  }
  // A CPU this thread may not use (its own affinity was narrowed) is left alone.
  if (!CPU_ISSET(target, &pin.original)) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(target, &one);
  if (sched_setaffinity(0, sizeof(one), &one) != 0) return false;
  pin.pinned = true;
  pin.cpu = target;
  pin.until = std::chrono::steady_clock::now() + LaneCpu::repin_interval;
  return true;
}

}  // namespace

void LaneCpu::lead() noexcept {
  ThreadPin& pin = this_thread_pin;
  if (!sharing() || pin.pinned) return;
  // The scheduler placed this thread freely: where it runs there is room now.
  const int here = sched_getcpu();
  if (here < 0) return;
  cpu_.store(here, std::memory_order_relaxed);
  // A lane that never waits for another (a server of one lane) has nobody to share with.
  if (followed_.load(std::memory_order_relaxed)) (void)pin_to(pin, here);
}

void LaneCpu::follow() noexcept {
  if (!sharing()) return;
  if (!followed_.load(std::memory_order_relaxed)) followed_.store(true, std::memory_order_relaxed);
  (void)pin_to(this_thread_pin, cpu_.load(std::memory_order_relaxed));
}

void LaneCpu::after_turn() noexcept {
  ThreadPin& pin = this_thread_pin;
  if (!pin.pinned) return;
  if (!active() || std::chrono::steady_clock::now() >= pin.until) unpin(pin);
}

void LaneCpu::count_handover() noexcept {
  if (!active()) return;
  if (handover_score_.fetch_add(handover_weight, std::memory_order_relaxed) + handover_weight >= stop_score) stop();
}

void LaneCpu::count_turn() noexcept {
  if (!active()) return;
  // Plain loads first: past the warm-up and while no hand-over happened, the shared words
  // are only read.
  if (turns_.load(std::memory_order_relaxed) < warmup_turns) turns_.fetch_add(1, std::memory_order_relaxed);
  if (handover_score_.load(std::memory_order_relaxed) > 0) handover_score_.fetch_sub(1, std::memory_order_relaxed);
}

void LaneCpu::stop() noexcept { active_.store(false, std::memory_order_relaxed); }

}  // namespace tovrel::python
