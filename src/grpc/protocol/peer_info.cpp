/*
 * Builds the peer description a handshake sends: fixed build defaults, with any process-wide
 * override layered on top. The override lives in one lazily created slot guarded by a
 * reader-writer lock. Many threads can build descriptions at once, while set_peer_info_overrides
 * swaps the whole override under the writer lock.
 */
#include "grpc/protocol/peer_info.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::grpc_layer {

namespace {

struct OverrideSlot {
  std::shared_mutex mutex;
  std::optional<PeerInfoOverride> value;
};

OverrideSlot& override_slot() {
  // A function-local static, created on first use; C++ makes that first initialization
  // thread-safe.
  static OverrideSlot slot;
  return slot;
}

void replace_if_given(std::string& field, const std::string& given) {
  if (!given.empty()) field = given;
}

}  // namespace

pb::core_v1::PeerInfo local_peer_info(std::string_view component) {
  pb::core_v1::PeerInfo info;
  info.component = std::string(component);
  info.package_version = std::string(package_version);
  info.language = "c++";
  info.os = "linux";
  info.arch = "x86_64";
  // Override extra entries are merged over these key by key, so an override can replace, for
  // example, "tovrel.build.source".
  info.extra = {
      {"tovrel.workflow.base", std::string(workflow_base)},
      {"tovrel.workflow.edition", std::string(workflow_edition)},
      {"tovrel.build.cohort", std::string(package_version)},
      {"tovrel.build.source", "release"},
  };
  OverrideSlot& slot = override_slot();
  std::shared_lock lock(slot.mutex);
  // The reader lock stays held while the override's fields are applied, so a concurrent swap
  // cannot mix two overrides into one description.
  if (slot.value) {
    const PeerInfoOverride& given = *slot.value;
    replace_if_given(info.package_version, given.package_version);
    replace_if_given(info.language, given.language);
    replace_if_given(info.language_version, given.language_version);
    replace_if_given(info.os, given.os);
    replace_if_given(info.os_version, given.os_version);
    replace_if_given(info.arch, given.arch);
    if (!given.framework_versions.empty()) info.framework_versions = given.framework_versions;
    for (const auto& [key, value] : given.extra) info.extra.insert_or_assign(key, value);
  }
  return info;
}

void set_peer_info_overrides(PeerInfoOverride override_info) {
  OverrideSlot& slot = override_slot();
  std::optional<PeerInfoOverride> previous;
  {
    std::unique_lock lock(slot.mutex);
    previous = std::exchange(slot.value, std::move(override_info));
  }
  // `previous` is freed here, outside the lock, so readers never wait on deallocation.
}

}  // namespace tovrel::grpc_layer
