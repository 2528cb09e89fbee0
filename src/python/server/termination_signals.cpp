#include "python/server/termination_signals.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/log.hpp"

namespace tovrel::python {
namespace {

constexpr std::string_view log_target = "_tovrel::server::py_env_server";

}  // namespace

TerminationSignals::TerminationSignals(asio::io_context& context, grpc_layer::ShutdownSignal shutdown,
                                       Handled handled, std::string_view server_name)
    : interrupt_taken_(handled == Handled::interrupt_and_terminate) {
  ::sigaction(SIGINT, nullptr, &previous_interrupt_);
  ::sigaction(SIGTERM, nullptr, &previous_terminate_);
  signals_.emplace(context);
  asio::error_code error;
  signals_->add(SIGTERM, error);
  if (error) {
    signals_.reset();  // the run goes on without signal handling
    return;
  }
  if (interrupt_taken_) signals_->add(SIGINT, error);
  std::string sigterm_text = "shutdown requested via SIGTERM; stopping " + std::string(server_name);
  signals_->async_wait([shutdown, sigterm_text = std::move(sigterm_text)](const asio::error_code& failure, int number) {
    if (failure) return;
    const auto pid = static_cast<std::int64_t>(::getpid());
    if (number == SIGINT) {
      TOVREL_INFO(log_target, "shutdown requested via SIGINT", log::field("pid", pid));
      shutdown.trigger("sigint");
    } else {
      TOVREL_INFO(log_target, sigterm_text, log::field("pid", pid));
      shutdown.trigger("sigterm");
    }
  });
}

void TerminationSignals::restore() {
  if (restored_) return;
  restored_ = true;
  if (signals_) {
    asio::error_code ignored;
    signals_->cancel(ignored);
    signals_->clear(ignored);
    signals_.reset();
  }
  if (interrupt_taken_) ::sigaction(SIGINT, &previous_interrupt_, nullptr);
  ::sigaction(SIGTERM, &previous_terminate_, nullptr);
}

}  // namespace tovrel::python
