#include "runtime/async/hot_seat.hpp"

#include "runtime/async/spinning.hpp"

namespace tovrel::async {

std::shared_ptr<HotSeat> HotSeat::for_this_machine() {
  const bool spin = usable_cpu_count() >= 4 && !switched_off("TOVREL_POOL_SPIN");
  return std::make_shared<HotSeat>(spin ? spin_limit : std::chrono::microseconds::zero());
}

bool HotSeat::hand(std::unique_ptr<Task>& task) {
  std::lock_guard lock(mutex_);
  note_gap_locked();
  if (state_ != State::sitting) return false;
  state_ = State::handed;
  task_ = std::move(task);
  task_waiting_.store(true, std::memory_order_release);
  return true;
}

void HotSeat::note_gap_locked() {
  if (last_end_ == Clock::time_point{}) return;
  const double gap = std::chrono::duration<double, std::micro>(Clock::now() - last_end_).count();
  smoothed_gap_us_ += 0.2 * (gap - smoothed_gap_us_);
  last_end_ = {};
}

bool HotSeat::take_seat() {
  std::lock_guard lock(mutex_);
  last_end_ = Clock::now();
  // Calls that usually come further apart than the spin would only be waited for in vain.
  if (smoothed_gap_us_ > static_cast<double>(spin_.count())) return false;
  if (state_ != State::empty) return false;
  state_ = State::sitting;
  return true;
}

bool HotSeat::occupied() {
  std::lock_guard lock(mutex_);
  return state_ == State::sitting;
}

bool HotSeat::sit() {
  if (spin_ == std::chrono::microseconds::zero() || !take_seat()) return false;
  auto until = Clock::now() + spin_;
  for (unsigned round = 1;; ++round) {
    if (task_waiting_.load(std::memory_order_acquire)) {
      std::unique_ptr<Task> task;
      {
        std::lock_guard lock(mutex_);
        task = std::move(task_);
        task_waiting_.store(false, std::memory_order_relaxed);
        // Free while the task runs: a task that blocks for long never holds up the next one.
        state_ = State::empty;
      }
      task->run();
      if (!take_seat()) return true;
      until = Clock::now() + spin_;
      continue;
    }
    cpu_relax();
    // The clock only every few rounds: reading it costs more than a pause.
    if (round % 16 != 0 || Clock::now() < until) continue;
    std::lock_guard lock(mutex_);
    if (state_ == State::handed) continue;  // handed just now: taken on the next round
    state_ = State::empty;
    return true;
  }
}

}  // namespace tovrel::async
