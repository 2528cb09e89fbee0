/*
 * Keeps a process-wide, mutex-guarded list of weak references to client connections. Each new
 * session is appended after expired entries are pruned. At exit, every connection still alive is
 * closed and the list is emptied.
 */
#include "python/client/env_client_record.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace tovrel::python {
namespace {

struct LiveSessions {
  std::mutex mutex;
  std::vector<std::weak_ptr<grpc_layer::EnvConnection>> connections;
};

LiveSessions& live_sessions() {
  static auto* sessions = new LiveSessions();  // never destroyed: exit hooks may run late
  return *sessions;
}

}  // namespace

void remember_client_session(const core::RemoteEnv& remote) {
  LiveSessions& live = live_sessions();
  std::lock_guard lock(live.mutex);
  // Pruning on each insert keeps the list to the live connections plus the new one.
  std::erase_if(live.connections, [](const auto& known) { return known.expired(); });
  live.connections.push_back(remote.client().connection());
}

void end_client_sessions_for_exit() {
  LiveSessions& live = live_sessions();
  std::lock_guard lock(live.mutex);
  for (const auto& known : live.connections) {
    if (auto connection = known.lock()) connection->close();
  }
  live.connections.clear();
}

}  // namespace tovrel::python
