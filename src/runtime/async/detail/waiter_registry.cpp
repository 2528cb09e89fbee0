/*
 * Tracks every parked wait of an execution context so none outlives it. `add` and `remove` keep
 * the map of nodes, `remove` also hands back the context's owner, and `shut_down`, run by the asio
 * service on context shutdown, claims and abandons whatever is still parked.
 */
#include "runtime/async/detail/waiter_registry.hpp"

#include <vector>

namespace tovrel::async::detail {

asio::execution_context::id WaiterRegistry::id;

void RegistryCore::add(const std::shared_ptr<WaitNodeBase>& node) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
      nodes_.emplace(node.get(), node);
      return;
    }
  }
  // The context is already being destroyed: nothing could ever resume this wait.
  if (node->try_claim()) node->abandon();
}

std::shared_ptr<void> RegistryCore::remove(WaitNodeBase* node) {
  // Declared before the lock guard, so the node is released after the mutex is unlocked.
  std::shared_ptr<WaitNodeBase> keep;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(node);
  if (found != nodes_.end()) {
    keep = std::move(found->second);
    nodes_.erase(found);
  }
  // Null when no owner was set or it has already gone.
  return owner_.lock();
}

void RegistryCore::set_owner(std::weak_ptr<void> owner) {
  std::lock_guard lock(mutex_);
  owner_ = std::move(owner);
}

void RegistryCore::shut_down() {
  std::unordered_map<WaitNodeBase*, std::shared_ptr<WaitNodeBase>> parked;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // Swapped out so that abandoning runs without the mutex; any later `add` sees `shut_down_` and
    // abandons its own node.
    parked.swap(nodes_);
  }
  for (auto& [raw, node] : parked) {
    if (node->try_claim()) node->abandon();
  }
}

WaiterRegistry::WaiterRegistry(asio::execution_context& context)
    : asio::execution_context::service(context), core_(std::make_shared<RegistryCore>()) {}

void WaiterRegistry::shutdown() { core_->shut_down(); }

std::shared_ptr<RegistryCore> registry_for(asio::execution_context& context) {
  // `use_service` creates one registry per context on first use.
  return asio::use_service<WaiterRegistry>(context).core();
}

}  // namespace tovrel::async::detail
