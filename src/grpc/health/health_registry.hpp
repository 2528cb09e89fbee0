// The serving status per service name of one server, with watchers told of each change.
// Read under a shared lock (Check, the start of a Watch), written under an exclusive one
// that also covers notifying the watchers; notifying never blocks (unbounded channels).
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "grpc/wire/messages/health_v1.hpp"
#include "runtime/async/channel.hpp"

namespace tovrel::grpc_layer {

using pb::health_v1::ServingStatus;

class HealthRegistry {
 public:
  using WatchId = std::uint64_t;

  // Sets `name` (creating it when missing) and tells its watchers.
  void set_status(std::string_view name, ServingStatus status);
  std::optional<ServingStatus> status(std::string_view name) const;

  enum class WatchRefusal { not_registered, shutting_down };
  // Registers a watcher of `name` and sends it the current status first. The registry
  // keeps `updates` until `unwatch` or `end_watches`; dropping it closes the watcher's
  // receiving end.
  std::expected<WatchId, WatchRefusal> watch(std::string_view name,
                                             async::ChannelSender<ServingStatus> updates);
  void unwatch(std::string_view name, WatchId id);
  // Lets go of every watcher and refuses new ones, so watch streams end with the server.
  void end_watches();

 private:
  struct Entry {
    ServingStatus status = ServingStatus::UNKNOWN;
    std::map<WatchId, async::ChannelSender<ServingStatus>> watchers;
  };

  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  WatchId next_id_ = 1;
  bool ended_ = false;
};

}  // namespace tovrel::grpc_layer
