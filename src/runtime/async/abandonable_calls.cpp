/*
 * Counts which running calls still occupy a pool thread. A Running registers on construction, and
 * abandon(), or a start after it, marks it spared by adding a spare to its event loop; the
 * destructor releases that spare.
 */
#include "runtime/async/abandonable_calls.hpp"

#include <algorithm>

#include "runtime/async/event_loop.hpp"

namespace tovrel::async {

AbandonableCalls::Running::Running(AbandonableCalls* calls) : calls_(calls), loop_(EventLoop::current()) {
  if (calls_ == nullptr || loop_ == nullptr) return;
  std::lock_guard lock(calls_->mutex_);
  if (calls_->abandoned_) {
    loop_->add_spare();
    spared_ = true;
  } else {
    calls_->running_.push_back(this);
  }
}

AbandonableCalls::Running::~Running() {
  if (calls_ == nullptr || loop_ == nullptr) return;
  std::lock_guard lock(calls_->mutex_);
  if (spared_) {
    loop_->release_spare();
  } else {
    std::erase(calls_->running_, this);
  }
}

void AbandonableCalls::abandon() {
  std::lock_guard lock(mutex_);
  if (abandoned_) return;
  abandoned_ = true;
  // Spared entries leave running_, so each spare added is released exactly once.
  for (Running* running : running_) {
    running->loop_->add_spare();
    running->spared_ = true;
  }
  running_.clear();
}

bool AbandonableCalls::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

}  // namespace tovrel::async
