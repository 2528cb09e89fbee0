// `LaneCpu`: keeps the threads of Python lanes on one CPU while their environments hold the
// interpreter lock through their steps. Such lanes run one at a time whatever CPUs they have,
// and spread over several they pay twice: every lock hand-off wakes another core, and the
// interpreter's objects (the environments' own, the types, the module dictionaries) move to
// that core's cache on each turn; a CartPole step then takes 4x its in-process time. On one
// CPU a turn passes with an ordinary switch and finds the cache warm. A lane that has to wait
// for another's turn moves to the CPU of the lane that started the round; a lane that starts a
// round from its own CPU names it, so the shared CPU follows wherever the scheduler finds room,
// and every pinned lane lets go of its CPU once a second to give the scheduler that chance.
// Environments that let go of the interpreter lock inside their steps (simulators, sleeps,
// long numpy loops) gain from parallel CPUs: once they are seen doing so, the sharing ends
// for the process, and each lane gets its CPUs back after its next turn. Nothing is pinned
// before `warmup_turns` lane turns have passed, so such environments are mostly recognised
// before any pin, and what they start in their first resets (threads, simulator processes,
// which inherit their thread's CPUs) keeps every CPU. Lane threads call it around their
// turns at the lock, holding it; it costs no system call while nothing changes.
#pragma once

#include <atomic>
#include <chrono>

namespace tovrel::python {

class LaneCpu {
 public:
  // How long a lane stays pinned before it lets the scheduler place it again.
  static constexpr std::chrono::seconds repin_interval{1};
  static constexpr int warmup_turns = 256;
  static constexpr int handover_weight = 4;
  static constexpr int stop_score = 256;

  // `InterpreterTurns` holds the process-wide one.
  explicit LaneCpu(bool enabled) noexcept : active_(enabled) {}

  bool active() const noexcept { return active_.load(std::memory_order_relaxed); }
  // Active and past the warm-up: lanes wait for each other on the shared CPU.
  bool sharing() const noexcept { return active() && turns_.load(std::memory_order_relaxed) >= warmup_turns; }

  // The calling lane thread starts a round (nobody of ours holds the lock): an unpinned one
  // names its CPU as the lanes' CPU and, once lanes have waited for each other, stays there.
  // Both only while `sharing`.
  void lead() noexcept;
  // The calling lane thread waits behind another one's turn: it moves to the lanes' CPU.
  void follow() noexcept;
  // After the calling lane thread's turn: gives its CPUs back when sharing ended, or when it
  // has been pinned for `repin_interval`.
  void after_turn() noexcept;
  // A thread took the lock while another turn was still open: that turn's thread let go of
  // the lock inside it. Environments that do so in most of their steps end the sharing for
  // good (`handover_weight` each, one off per lane turn, `stop_score` in all). Occasional ones
  // do not: a warning printed now and then, or the switches CPython forces when a waiter
  // waited past its switch interval (on a loaded machine a holder is descheduled for that
  // long in bursts, about one turn in a thousand here).
  void count_handover() noexcept;
  void count_turn() noexcept;
  void stop() noexcept;

 private:
  std::atomic<bool> active_;
  std::atomic<int> cpu_{-1};  // the shared CPU, -1 until a lane names one
  std::atomic<int> handover_score_{0};
  std::atomic<int> turns_{0};  // lane turns counted, up to `warmup_turns`
  std::atomic<bool> followed_{false};  // a lane has waited for another one's turn
};

}  // namespace tovrel::python
