// The model classes' Ctrl-C rule while a call blocks: the first interrupt asks for an orderly
// stop (what was admitted is answered, the model is closed) and is kept, to be raised once the
// call returns; a second one, while that stop still runs, gives up on it: the model's close
// hook is never called any more and the first interrupt is raised at once. The interrupts are
// counted with the run's other stop requests (`PyModel.serve` shares them with SIGTERM), so a
// Ctrl-C after a SIGTERM is the second. Used by `PyModel.serve` and the local runs, on the
// blocked thread with the interpreter lock released.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/model/engine/gated_close.hpp"
#include "python/lib/interruptible_call.hpp"
#include "python/server/termination_signals.hpp"

namespace tovrel::python {

class StopOnInterrupts {
 public:
  // Counts only its own interrupts; the second abandons the close.
  StopOnInterrupts(std::function<void()> orderly_stop, std::shared_ptr<model::CloseAbandon> abandon);
  explicit StopOnInterrupts(std::shared_ptr<StopRequests> stops) : stops_(std::move(stops)) {}

  // For `BlockOptions::keep_waiting`: takes the interpreter lock for the signal check; false
  // once the stop has been given up.
  bool keep_waiting();
  // The first interrupt, caught by another wait; its stop has been asked for already.
  void first_taken(CapturedException exception);
  bool interrupted() const { return first_.has_value(); }
  // Under the interpreter lock: sets the first interrupt's exception; false when there was none.
  bool restore();

 private:
  std::shared_ptr<StopRequests> stops_;
  std::optional<CapturedException> first_;
};

}  // namespace tovrel::python
