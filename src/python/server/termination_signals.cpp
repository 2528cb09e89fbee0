/*
 * Turns SIGINT and SIGTERM into counted stop requests for one foreground run. The constructor
 * first reads the process's current dispositions. It takes only signals not set to SIG_IGN, and
 * SIGINT only under Handled::interrupt_and_terminate, then registers them on an asio signal_set
 * held in a shared Watch and arms one wait. Each completed wait passes the signal number to
 * StopRequests::request, logs the first request and re-arms under the Watch mutex while the set
 * still exists. restore, which the destructor also runs, cancels and drops the set under that
 * mutex and reinstalls the saved sigaction records of the signals it took.
 */
#include "python/server/termination_signals.hpp"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/log.hpp"

namespace tovrel::python {
namespace {

constexpr std::string_view log_target = "_tovrel::server::py_env_server";

// Only the plain-handler form is read: a handler installed with SA_SIGINFO lives in sa_sigaction,
// so sa_handler is compared to SIG_IGN only when that flag is clear.
bool ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

// The count stops at 2, so given_up stays true however many more signals arrive. The callbacks run
// after the lock is released, so they may call given_up or interrupted without locking the
// non-recursive mutex twice.
bool StopRequests::request(int signal_number) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = count_ == 0;
    if (count_ < 2) ++count_;
    if (signal_number == SIGINT) interrupted_ = true;
  }
  if (first) {
    if (orderly_stop_) orderly_stop_(signal_number == SIGINT ? "sigint" : "sigterm");
  } else if (give_up_) {
    give_up_();  // the abandon it runs is once-only, so a third request changes nothing
  }
  return first;
}

bool StopRequests::given_up() const {
  std::lock_guard lock(mutex_);
  return count_ >= 2;
}

bool StopRequests::interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

TerminationSignals::TerminationSignals(asio::io_context& context, std::shared_ptr<StopRequests> stops,
                                       Handled handled, std::string_view server_name) {
  ::sigaction(SIGINT, nullptr, &previous_interrupt_);
  ::sigaction(SIGTERM, nullptr, &previous_terminate_);
  // Under terminate_only SIGINT is left to the interpreter; either signal also stays untouched
  // when its saved disposition was SIG_IGN.
  interrupt_taken_ = handled == Handled::interrupt_and_terminate && !ignored(previous_interrupt_);
  terminate_taken_ = !ignored(previous_terminate_);
  if (!interrupt_taken_ && !terminate_taken_) return;
  auto watch = std::make_shared<Watch>();
  watch->signals.emplace(context);
  asio::error_code error;
  if (terminate_taken_) watch->signals->add(SIGTERM, error);
  if (error) {
    terminate_taken_ = interrupt_taken_ = false;  // the run goes on without signal handling
    return;
  }
  if (interrupt_taken_) watch->signals->add(SIGINT, error);
  // A failure adding SIGINT keeps SIGTERM handled. Clearing the flag means restore reinstalls only
  // the disposition that was actually taken over.
  if (error) interrupt_taken_ = false;
  watch->stops = std::move(stops);
  watch->sigterm_text = "shutdown requested via SIGTERM; stopping " + std::string(server_name);
  watch_ = std::move(watch);
  // The first wait is armed under the same mutex that completions and restore take, so restore
  // cannot drop the set halfway through arming.
  std::lock_guard lock(watch_->mutex);
  arm(watch_);
}

void TerminationSignals::arm(const std::shared_ptr<Watch>& watch) {
  // The lambda owns a shared_ptr to the Watch, so the Watch outlives this object while a wait is
  // pending. A cancelled wait completes with an error and returns without re-arming.
  watch->signals->async_wait([watch](const asio::error_code& failure, int number) {
    if (failure) return;
    if (watch->stops->request(number)) {
      const auto pid = static_cast<std::int64_t>(::getpid());
      if (number == SIGINT) {
        TOVREL_INFO(log_target, "shutdown requested via SIGINT", log::field("pid", pid));
      } else {
        TOVREL_INFO(log_target, watch->sigterm_text, log::field("pid", pid));
      }
    }
    // Keeps catching: a later signal gives the stop up instead of reaching the process's
    // previous handler while the run still returns.
    std::lock_guard lock(watch->mutex);
    if (watch->signals) arm(watch);
  });
}

void TerminationSignals::restore() {
  if (restored_) return;
  restored_ = true;
  // The set is reset under the mutex, which is what stops an already queued completion from
  // re-arming. The saved handlers are reinstalled only after the set is gone.
  if (watch_) {
    std::lock_guard lock(watch_->mutex);
    asio::error_code ignored_error;
    watch_->signals->cancel(ignored_error);
    watch_->signals->clear(ignored_error);
    watch_->signals.reset();
  }
  if (interrupt_taken_) ::sigaction(SIGINT, &previous_interrupt_, nullptr);
  if (terminate_taken_) ::sigaction(SIGTERM, &previous_terminate_, nullptr);
}

}  // namespace tovrel::python
