// The peer description each side of a handshake sends, and the process-wide override the
// Python layer installs to describe itself. `local_peer_info` may run on any thread at
// once; it holds the override's reader lock only while copying it. Setting the override
// takes the writer lock only for the swap.
#pragma once

#include <string>
#include <string_view>

#include "grpc/wire/messages/core_v1.hpp"

namespace tovrel::grpc_layer {

inline constexpr std::string_view component_env = "tovrel-env";
inline constexpr std::string_view component_model = "tovrel-model";

// Replaces fields of the local description. An empty text or an empty map counts as not
// given; `extra` entries are added on top of the build entries, replacing equal keys.
struct PeerInfoOverride {
  std::string language;
  std::string language_version;
  std::string package_version;
  std::string os;
  std::string os_version;
  std::string arch;
  pb::core_v1::StringMap framework_versions;
  pb::core_v1::StringMap extra;

  friend bool operator==(const PeerInfoOverride&, const PeerInfoOverride&) = default;
};

// This process's description under `component`: the build defaults, with the installed
// override (if any) applied.
pb::core_v1::PeerInfo local_peer_info(std::string_view component);

// Installs `override_info` whole, replacing any earlier one: fields it leaves empty fall
// back to the defaults, not to an earlier override.
void set_peer_info_overrides(PeerInfoOverride override_info);

}  // namespace tovrel::grpc_layer
