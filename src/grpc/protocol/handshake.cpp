/*
 * Fills the core handshake request and response from this build's constants, the local peer
 * description for the given component, and a capability map. A client sends the wire protocol
 * identifier. A server answers based on the identifier it received, and sends its own editions and
 * capabilities whether or not it accepts.
 */
#include "grpc/protocol/handshake.hpp"

#include "grpc/protocol/capabilities.hpp"
#include "grpc/protocol/peer_info.hpp"
#include "grpc/protocol/workflow_edition.hpp"

namespace tovrel::grpc_layer {

pb::core_v1::HandshakeRequest build_handshake_request(std::string_view component,
                                                      std::span<const std::string_view> capabilities) {
  pb::core_v1::HandshakeRequest request;
  request.protocol_generation = std::string(wire_protocol_id);
  request.peer_info = local_peer_info(component);
  request.capabilities = capability_map(capabilities);
  request.supported_workflow_editions = supported_workflow_editions();
  return request;
}

pb::core_v1::HandshakeResponse build_handshake_response(std::string_view component,
                                                        std::span<const std::string_view> capabilities,
                                                        std::string_view received_protocol) {
  pb::core_v1::HandshakeResponse response;
  // Compared after trimming white space, so " tovrel-wire-v1 " counts as compatible; the mismatch
  // text quotes the received text untrimmed.
  response.compatible = is_wire_protocol_id(received_protocol);
  response.peer_info = local_peer_info(component);
  response.capabilities = capability_map(capabilities);
  response.supported_workflow_editions = supported_workflow_editions();
  if (!response.compatible) response.error_message = protocol_mismatch_message(received_protocol);
  return response;
}

}  // namespace tovrel::grpc_layer
