/*
 * Builds the handshake capability map from a list of names, each mapped to the text "true".
 */
#include "grpc/protocol/capabilities.hpp"

namespace tovrel::grpc_layer {

std::map<std::string, std::string> capability_map(std::span<const std::string_view> names) {
  std::map<std::string, std::string> map;
  for (std::string_view name : names) map.insert_or_assign(std::string(name), "true");
  return map;
}

}  // namespace tovrel::grpc_layer
