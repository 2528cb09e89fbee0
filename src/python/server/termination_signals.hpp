// SIGINT and SIGTERM turn into a shutdown while a foreground run lasts; the handlers the
// process had before (Python's own among them) are put back by `restore`. Built and restored
// on the thread that runs the server; the signal set belongs to the run's event loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include <optional>

#include "grpc/lifecycle/shutdown_signal.hpp"

namespace tovrel::python {

class TerminationSignals {
 public:
  TerminationSignals(asio::io_context& context, grpc_layer::ShutdownSignal shutdown);

  // Only once the loop has stopped: the signal set belongs to it.
  void restore();

 private:
  std::optional<asio::signal_set> signals_;
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

}  // namespace tovrel::python
