// How a foreground run (`PyEnvServer.serve`, `PyVectorEnvServer.serve`, `PyModel.serve`) stops
// on termination signals. `StopRequests` counts the stop requests of one run, whatever brings
// them: the first asks for the orderly stop (drain, then close), any later one gives that stop
// up at once, as a second Ctrl-C does. `TerminationSignals` turns SIGTERM, and SIGINT unless
// the caller keeps the interpreter's own handling of it, into such requests while the run
// lasts; a signal the process ignored when the run began (SIG_IGN, as `nohup` or a background
// job leave SIGINT) stays ignored: whoever started the process chose that. The handlers the
// process had before (Python's own among them) are put back by `restore`. Built and restored
// on the thread that runs the server; the signal set waits on the run's event loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/lifecycle/shutdown_signal.hpp"

namespace tovrel::python {

// Any thread.
class StopRequests {
 public:
  // `orderly_stop` gets the first request's reason ("sigint" or "sigterm"); `give_up` runs at
  // the second request. Either may be empty.
  StopRequests(std::function<void(std::string_view)> orderly_stop, std::function<void()> give_up)
      : orderly_stop_(std::move(orderly_stop)), give_up_(std::move(give_up)) {}

  // Counts one request (`signal_number` SIGINT or SIGTERM); true for the first.
  bool request(int signal_number);
  bool given_up() const;
  // Whether a SIGINT was among the requests.
  bool interrupted() const;

 private:
  std::function<void(std::string_view)> orderly_stop_;
  std::function<void()> give_up_;
  mutable std::mutex mutex_;
  int count_ = 0;
  bool interrupted_ = false;
};

class TerminationSignals {
 public:
  enum class Handled { interrupt_and_terminate, terminate_only };

  TerminationSignals(asio::io_context& context, std::shared_ptr<StopRequests> stops,
                     Handled handled = Handled::interrupt_and_terminate, std::string_view server_name = "EnvServer");
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  ~TerminationSignals() { restore(); }

  // While the loop runs or after it has stopped; later calls do nothing.
  void restore();

 private:
  // Shared with the pending wait, which re-arms the set under the mutex for as long as it is
  // there; `restore` takes the set away under the same mutex, so a wait that completes after
  // it touches nothing.
  struct Watch {
    std::mutex mutex;
    std::optional<asio::signal_set> signals;
    std::shared_ptr<StopRequests> stops;
    std::string sigterm_text;
  };
  static void arm(const std::shared_ptr<Watch>& watch);

  std::shared_ptr<Watch> watch_;
  bool restored_ = false;
  bool interrupt_taken_ = false;
  bool terminate_taken_ = false;
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

}  // namespace tovrel::python
