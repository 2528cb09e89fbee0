/*
 * Keeps each service name's status and watchers in one map guarded by a shared mutex. set_status
 * and watch push statuses with try_send while holding the exclusive lock. end_watches drops every
 * sender, so their receivers close.
 */
#include "grpc/health/health_registry.hpp"

#include <mutex>

namespace tovrel::grpc_layer {

void HealthRegistry::set_status(std::string_view name, ServingStatus status) {
  std::unique_lock lock(mutex_);
  auto entry = entries_.find(name);
  // A name set before anyone watches gets its entry here, so later watch calls find it.
  if (entry == entries_.end()) entry = entries_.emplace(std::string(name), Entry{}).first;
  entry->second.status = status;
  for (const auto& [id, watcher] : entry->second.watchers) (void)watcher.try_send(status);
}

std::optional<ServingStatus> HealthRegistry::status(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto entry = entries_.find(name);
  if (entry == entries_.end()) return std::nullopt;
  return entry->second.status;
}

std::expected<HealthRegistry::WatchId, HealthRegistry::WatchRefusal> HealthRegistry::watch(
    std::string_view name, async::ChannelSender<ServingStatus> updates) {
  std::unique_lock lock(mutex_);
  // Checked before the lookup, so after end_watches even a registered name is refused.
  if (ended_) return std::unexpected(WatchRefusal::shutting_down);
  const auto entry = entries_.find(name);
  if (entry == entries_.end()) return std::unexpected(WatchRefusal::not_registered);
  (void)updates.try_send(entry->second.status);
  // Ids grow by one per watch starting at 1, so unwatch with an id already removed erases nothing.
  const WatchId id = next_id_++;
  entry->second.watchers.emplace(id, std::move(updates));
  return id;
}

void HealthRegistry::unwatch(std::string_view name, WatchId id) {
  std::unique_lock lock(mutex_);
  const auto entry = entries_.find(name);
  if (entry != entries_.end()) entry->second.watchers.erase(id);
}

void HealthRegistry::end_watches() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  for (auto& [name, entry] : entries_) entry.watchers.clear();
}

}  // namespace tovrel::grpc_layer
