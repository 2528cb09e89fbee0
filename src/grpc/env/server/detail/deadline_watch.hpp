// `DeadlineWatch`: the deadlines of one event loop's requests, watched by a single timer armed
// at the earliest of them. A request that ends in time drops its deadline with a short mutex
// section and nothing else: the timer is never cancelled for it. A timer of its own per request
// would be cancelled from the thread that answered it (a lane's), and asio hands every cancelled
// wait back to its loop, waking one of the loop's threads per request for nothing (on these
// machines a wake costs about as much as a small environment's step). The timer is re-armed
// only for a deadline earlier than the armed one, or when it fires. Any thread may add and
// remove; due callbacks run on a thread of the loop, outside the watch's lock.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/async/deadline.hpp"

namespace tovrel::grpc_layer {

class DeadlineWatch final : public asio::execution_context::service {
 public:
  using key_type = DeadlineWatch;
  static inline asio::execution_context::id id;
  using Key = std::pair<async::Deadline, std::uint64_t>;

  explicit DeadlineWatch(asio::execution_context& context);

  // The watch of the io_context `executor` runs on (made on first use); null for any other
  // executor (a strand's), which keeps a timer per request.
  static DeadlineWatch* of(const asio::any_io_executor& executor);

  // `due` runs once `at` has passed, unless removed first.
  Key add(async::Deadline at, std::function<void()> due);
  // No-op once the entry ran or was removed.
  void remove(const Key& key);

 private:
  void shutdown() override;
  void arm_locked(async::Deadline at);
  void fired();

  std::mutex mutex_;
  // Made with the service, so that the timer services it needs are made first and outlive it.
  asio::steady_timer timer_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t next_id_ = 0;
  std::optional<async::Deadline> armed_at_;
  bool shut_down_ = false;
};

}  // namespace tovrel::grpc_layer
