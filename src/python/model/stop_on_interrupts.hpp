// The model classes' Ctrl-C rule while a call blocks: the first interrupt asks for an orderly
// stop (what was admitted is answered, the model is closed) and is kept, to be raised once the
// call returns; a second one, while that stop still runs, gives up on it: the model's close
// hook is never called any more and the first interrupt is raised at once. The interrupts are
// counted with the run's other stop requests (`PyModel.serve` shares them with SIGTERM), so a
// Ctrl-C after a SIGTERM is the second. Used by `PyModel.serve`, on the blocked thread with
// the interpreter lock released.
#pragma once

#include <memory>
#include <optional>

#include "python/lib/interruptible_call.hpp"
#include "python/server/termination_signals.hpp"

namespace tovrel::python {

class StopOnInterrupts {
 public:
  explicit StopOnInterrupts(std::shared_ptr<StopRequests> stops) : stops_(std::move(stops)) {}

  // For `BlockOptions::keep_waiting`: takes the interpreter lock for the signal check; false
  // once the stop has been given up.
  bool keep_waiting();
  bool interrupted() const { return first_.has_value(); }
  // Under the interpreter lock: sets the first interrupt's exception; false when there was none.
  bool restore();

 private:
  std::shared_ptr<StopRequests> stops_;
  std::optional<CapturedException> first_;
};

}  // namespace tovrel::python
