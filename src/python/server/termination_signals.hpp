// SIGTERM, and SIGINT unless the caller keeps Python's own handling of it, turn into a
// shutdown while a foreground run lasts; the handlers the process had before (Python's own
// among them) are put back by `restore`. Built and restored on the thread that runs the
// server; the signal set belongs to the run's event loop. Used by the environment servers
// (both signals) and PyModel.serve (SIGTERM; its Ctrl-C goes through the interpreter).
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include <optional>
#include <string_view>

#include "grpc/lifecycle/shutdown_signal.hpp"

namespace tovrel::python {

class TerminationSignals {
 public:
  enum class Handled { interrupt_and_terminate, terminate_only };

  TerminationSignals(asio::io_context& context, grpc_layer::ShutdownSignal shutdown,
                     Handled handled = Handled::interrupt_and_terminate, std::string_view server_name = "EnvServer");
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals() { restore(); }

  // Once the loop has stopped, or while it runs on when nothing else touches the set (its
  // handler never re-arms it). Later calls do nothing.
  void restore();

 private:
  std::optional<asio::signal_set> signals_;
  bool restored_ = false;
  bool interrupt_taken_ = true;
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

}  // namespace tovrel::python
