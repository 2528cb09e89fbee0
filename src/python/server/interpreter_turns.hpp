// `InterpreterTurns`: how the server's own threads (lane threads above all) take the
// interpreter lock one after the other without each of them falling asleep on it. CPython
// hands its lock to a waiter by waking it from a condition variable, and waking a sleeping
// thread costs about 50 us on an idle core; eight lanes that get their commands together
// would pay that eight times in a row, with the lock idle meanwhile. Instead, while another
// of these threads is running Python (or is just taking the lock), a thread that wants the
// lock spins for a short, bounded time until that one has given it back, claims the next
// turn, and only then asks CPython for the lock, which is then free. Spinning happens only
// where it cannot slow the holder down: never on a machine with fewer than four usable CPUs,
// never by more threads than the CPUs left after the holder and the server's polling thread
// (the others sleep on a word of ours until a spinning place frees up), never past
// `spin_limit`, and never while no such thread holds the lock (a holder that is not one of
// ours, e.g. the main thread, is waited for the ordinary way). Any thread may call it; it
// costs a few atomic operations when nobody contends. Nothing here polls a clock to wait:
// a spinner reads the clock only to stop spinning. Lane threads instead share one CPU once
// `LaneCpu` lets them, and then never spin: the lane they wait for runs on that very CPU.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>

#include "python/server/lane_cpu.hpp"

namespace tovrel::python {

// Who takes a turn: a lane thread about to run its environment, or any other thread.
enum class PythonCaller { any, lane };

class InterpreterTurns {
 public:
  // Long enough to cover the turns of the lanes queued ahead (a small environment's step
  // holds the lock for about 10 us), short enough that a lane whose predecessor runs a long
  // step (or releases the lock inside it) soon sleeps the ordinary way instead.
  static constexpr std::chrono::microseconds spin_limit{200};

  // The process-wide instance, sized from the CPUs this process may run on; with
  // TOVREL_LANE_SPIN=off nothing spins, with TOVREL_LANE_PIN=off lanes keep their CPUs.
  static InterpreterTurns& instance() noexcept;

  InterpreterTurns(int usable_cpus, bool spin, bool share_lane_cpu) noexcept;

  // Takes the interpreter lock with `state` (parks the thread if shutdown has begun, as
  // `restore_thread_or_park` does). Pair with `give_back` of the same caller.
  void take(PyThreadState* state, PythonCaller caller) noexcept;
  // Releases the lock taken by `take`.
  void give_back(PythonCaller caller) noexcept;

  int max_spinners() const noexcept { return max_spinners_; }
  const LaneCpu& lane_cpu() const noexcept { return lane_cpu_; }

 private:
  // Whether one of ours holds the lock or is taking it.
  bool busy() const noexcept;
  // Takes a spinning place, waiting for one while all are taken; false once nobody of ours
  // is busy any more (then nothing is left to spin for).
  bool join_spinners() noexcept;
  void leave_spinners() noexcept;
  // Spins until the current holder has given the lock back and this thread won the next
  // turn; false when the time ran out first.
  bool spin_for_turn() noexcept;

  std::atomic<int> holders_{0};       // threads inside take()..give_back() holding the lock
  std::atomic<bool> claimed_{false};  // one thread won the next turn and is taking the lock
  std::atomic<int> spinners_{0};
  // Our threads inside their turns, counted down before the lock goes back: a thread that
  // finds one while holding the lock knows that turn let go of it midway.
  std::atomic<int> turns_open_{0};
  int max_spinners_ = 0;
  LaneCpu lane_cpu_;
};

}  // namespace tovrel::python
