// Capabilities a handshake announces: a map from name to "true". Clients announce none;
// environment endpoints whose lanes step individually announce subset stepping, and every
// model endpoint announces its two model capabilities. Pure; any thread.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::grpc_layer {

inline constexpr std::string_view capability_subset_step = "subset_step";
inline constexpr std::string_view capability_model_concurrent_predict = "tovrel.model.concurrent_predict.v1";
inline constexpr std::string_view capability_model_observation_history = "tovrel.model.observation_history.v1";

// Each name with the value "true"; a repeated name gives one entry.
std::map<std::string, std::string> capability_map(std::span<const std::string_view> names);

}  // namespace tovrel::grpc_layer
