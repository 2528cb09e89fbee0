// Every suspended wait of the async primitives, per execution context. The primitives hold
// their waiters themselves (not in the context's queues), so without this list a coroutine
// parked on a channel would outlive its io_context and later be resumed into freed memory;
// on context shutdown the registry claims and destroys every wait still parked. A context
// that its owner destroys as soon as it runs out of work (a blocking call's own context)
// names that owner here: a thread that resumes a wait holds the owner until it has let go
// of the context, since its last release of the context's work may be what stops it.
// Thread-safe; adding and removing a wait is one short mutex section.
#pragma once

#include <asio/execution_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tovrel::async::detail {

class WaitNodeBase {
 public:
  virtual ~WaitNodeBase() = default;
  // Exactly one caller ever wins; the winner then owns the wait's outcome.
  bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  // Destroys the parked handler without resuming it. Only the claim winner calls it.
  virtual void abandon() noexcept = 0;

 private:
  std::atomic<bool> claimed_{false};
};

// Shared with the nodes, so a node that outlives its context can still unregister safely.
class RegistryCore {
 public:
  void add(const std::shared_ptr<WaitNodeBase>& node);
  // Unregisters `node`; returns the context's owner (null when it has none), to be held
  // until the caller no longer touches the context.
  std::shared_ptr<void> remove(WaitNodeBase* node);
  void shut_down();
  // Set once, by whoever creates the context, before any wait parks on it.
  void set_owner(std::weak_ptr<void> owner);

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::weak_ptr<void> owner_;
  std::unordered_map<WaitNodeBase*, std::shared_ptr<WaitNodeBase>> nodes_;
};

class WaiterRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context);
  const std::shared_ptr<RegistryCore>& core() const { return core_; }

 private:
  void shutdown() override;

  std::shared_ptr<RegistryCore> core_;
};

std::shared_ptr<RegistryCore> registry_for(asio::execution_context& context);

}  // namespace tovrel::async::detail
