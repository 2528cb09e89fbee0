#include "python/server/interpreter_turns.hpp"

#include <algorithm>
#include <thread>

#include "python/lib/interpreter_lock.hpp"
#include "runtime/async/spinning.hpp"

namespace tovrel::python {

using async::cpu_relax;
using async::switched_off;
using async::usable_cpu_count;

// TOVREL_LANE_SPIN=off (or 0, no, false): every thread waits for the lock the ordinary way;
// TOVREL_LANE_PIN=off: lanes keep every CPU.
InterpreterTurns& InterpreterTurns::instance() noexcept {
  static InterpreterTurns turns(usable_cpu_count(), !switched_off("TOVREL_LANE_SPIN"),
                                !switched_off("TOVREL_LANE_PIN"));
  return turns;
}

InterpreterTurns::InterpreterTurns(int usable_cpus, bool spin, bool share_lane_cpu) noexcept
    : lane_cpu_(share_lane_cpu && usable_cpus >= 2) {
  // One CPU for the thread holding the lock, one for the server's polling thread (which
  // hands the lanes their commands); the rest may spin. Below four CPUs nothing spins.
  if (spin && usable_cpus >= 4) max_spinners_ = usable_cpus - 2;
}

bool InterpreterTurns::spin_for_turn() noexcept {
  const auto until = std::chrono::steady_clock::now() + spin_limit;
  for (unsigned round = 1;; ++round) {
    if (holders_.load(std::memory_order_acquire) == 0 && !claimed_.load(std::memory_order_relaxed) &&
        !claimed_.exchange(true, std::memory_order_acquire)) {
      return true;
    }
    cpu_relax();
    // The clock is read every few rounds only: a round is a few dozen nanoseconds.
    if (round % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

bool InterpreterTurns::busy() const noexcept {
  return holders_.load(std::memory_order_acquire) > 0 || claimed_.load(std::memory_order_acquire);
}

bool InterpreterTurns::join_spinners() noexcept {
  int spinning = spinners_.load(std::memory_order_relaxed);
  for (;;) {
    if (!busy()) return false;
    if (spinning < max_spinners_) {
      if (spinners_.compare_exchange_weak(spinning, spinning + 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    // Every spinning place is taken: wait (asleep, on our own word rather than on CPython's
    // lock, so the holder's release wakes nobody in vain) until a spinner has had its turn.
    spinners_.wait(spinning, std::memory_order_acquire);
    spinning = spinners_.load(std::memory_order_relaxed);
  }
}

void InterpreterTurns::leave_spinners() noexcept {
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
  // Every sleeper looks again: one woken alone may find the lock free and take it the ordinary
  // way, and then nobody would wake the next.
  spinners_.notify_all();
}

void InterpreterTurns::take(PyThreadState* state, PythonCaller caller) noexcept {
  bool claimed = false;
  if (caller == PythonCaller::lane && lane_cpu_.sharing()) {
    if (!busy() && !claimed_.exchange(true, std::memory_order_acquire)) {
      claimed = true;
      lane_cpu_.lead();
    } else {
      lane_cpu_.follow();
    }
  } else if (max_spinners_ > 0) {
    if (!busy() && !claimed_.exchange(true, std::memory_order_acquire)) {
      claimed = true;  // nobody of ours runs Python: straight in
    } else if (join_spinners()) {
      claimed = spin_for_turn();
      leave_spinners();
    }
  }
  restore_thread_or_park(state);
  holders_.fetch_add(1, std::memory_order_acq_rel);
  if (claimed) claimed_.store(false, std::memory_order_release);
  // The lock orders this against the count in `give_back`: another turn still open means its
  // thread let go of the lock inside it and runs on without it.
  if (turns_open_.fetch_add(1, std::memory_order_relaxed) > 0) lane_cpu_.count_handover();
  if (caller == PythonCaller::lane) lane_cpu_.count_turn();
}

void InterpreterTurns::give_back(PythonCaller caller) noexcept {
  turns_open_.fetch_sub(1, std::memory_order_relaxed);
  (void)PyEval_SaveThread();
  // Only now: a spinner that sees no holder goes for a lock that is already free, so it
  // never ends up asleep inside CPython's wait.
  holders_.fetch_sub(1, std::memory_order_acq_rel);
  if (caller == PythonCaller::lane) lane_cpu_.after_turn();
}

}  // namespace tovrel::python
