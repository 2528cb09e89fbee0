// A seat beside a blocking pool for the thread that has just run a task: it stays awake there
// for a short while (`spin`), and a task handed to the seat meanwhile runs on that thread at
// once. A post to a pool whose threads all sleep wakes one of them (a futex wake, about 50 us
// of latency on an idle core and the poster's CPU spent on the wake), several times the cost of
// a small model call; a caller that hands its calls one after another to the same pool (a local
// run's predicts) then finds a thread awake. At most one thread sits, and a seat holds at most
// one task: one handed task never waits behind another. Spinning only pays where it cannot
// slow the work it waits for, so below four usable CPUs (or with TOVREL_POOL_SPIN=off) nobody
// sits and every task is posted as before.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tovrel::async {

class HotSeat {
 public:
  // One task, run once on whichever thread takes it.
  class Task {
   public:
    virtual ~Task() = default;
    virtual void run() = 0;
  };

  // How long a thread stays after its last task.
  static constexpr std::chrono::microseconds spin_limit{200};

  // The seat of the shared blocking pool, sized from the CPUs this process may run on.
  static std::shared_ptr<HotSeat> for_this_machine();

  explicit HotSeat(std::chrono::microseconds spin) noexcept : spin_(spin) {}

  // From any thread: gives `task` to the thread sitting, which runs it; false (with `task` left
  // untouched) when nobody sits: the caller posts it to the pool itself.
  bool hand(std::unique_ptr<Task>& task);

  // On a pool thread, after a task of its own: sits until `spin` has passed without a handed
  // task, running each one handed meanwhile. Returns at once (false) when another thread sits,
  // or while calls come further apart than `spin`.
  bool sit();

  // True while a thread sits waiting for a task.
  bool occupied();

 private:
  enum class State { empty, sitting, handed };

  using Clock = std::chrono::steady_clock;

  // Takes the seat; false when another thread has it, or while calls come too far apart.
  bool take_seat();
  // Under mutex_, as a call comes: how long after the last call's end.
  void note_gap_locked();

  const std::chrono::microseconds spin_;
  std::mutex mutex_;
  State state_ = State::empty;            // under mutex_
  std::unique_ptr<Task> task_;            // under mutex_: the handed task
  std::atomic<bool> task_waiting_{false};  // read by the sitter without the mutex
  Clock::time_point last_end_{};           // under mutex_: when the last call ended, until the next came
  double smoothed_gap_us_ = 0.0;           // under mutex_
};

}  // namespace tovrel::async
