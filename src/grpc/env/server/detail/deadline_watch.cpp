#include "grpc/env/server/detail/deadline_watch.hpp"

#include <system_error>
#include <vector>

#include "runtime/async/executor_target.hpp"

namespace tovrel::grpc_layer {

DeadlineWatch::DeadlineWatch(asio::execution_context& context)
    : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context)) {}

DeadlineWatch* DeadlineWatch::of(const asio::any_io_executor& executor) {
  // The timer needs an io_context; the service must only be made for one.
  const auto* plain = async::executor_target<asio::io_context::executor_type>(executor);
  if (plain == nullptr) return nullptr;
  return &asio::use_service<DeadlineWatch>(plain->context());
}

DeadlineWatch::Key DeadlineWatch::add(async::Deadline at, std::function<void()> due) {
  std::lock_guard lock(mutex_);
  Key key{at, next_id_++};
  if (shut_down_) return key;  // the loop is going away: nothing would run the callback
  entries_.emplace(key, std::move(due));
  if (!armed_at_ || at < *armed_at_) arm_locked(at);
  return key;
}

void DeadlineWatch::remove(const Key& key) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  dropped = std::move(found->second);
  entries_.erase(found);
}

void DeadlineWatch::arm_locked(async::Deadline at) {
  // Re-arming cancels the wait armed before, whose handler then sees the abort and leaves.
  armed_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](const std::error_code& error) {
    if (!error) fired();
  });
}

void DeadlineWatch::fired() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    armed_at_.reset();
    if (shut_down_) return;
    const auto now = async::Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) arm_locked(entries_.begin()->first.first);
  }
  for (auto& callback : due) callback();
}

void DeadlineWatch::shutdown() {
  std::map<Key, std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  dropped.swap(entries_);
}

}  // namespace tovrel::grpc_layer
