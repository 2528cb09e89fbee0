// The content of the core handshake messages, built the same way by every client and
// server: protocol identifier, local peer description, capabilities and supported editions.
// Reads the peer-info override; otherwise pure. Any thread.
#pragma once

#include <span>
#include <string_view>

#include "grpc/wire/messages/core_v1.hpp"

namespace tovrel::grpc_layer {

// `component` is the service kind the client talks to ("tovrel-env" or "tovrel-model");
// clients announce no capabilities.
pb::core_v1::HandshakeRequest build_handshake_request(std::string_view component,
                                                      std::span<const std::string_view> capabilities = {});

// A server's answer to a request that carried `received_protocol`: compatible when it is this
// build's protocol identifier, otherwise not, with the mismatch text. The editions are sent
// either way. `component` is the server's own ("tovrel-env" or "tovrel-model").
pb::core_v1::HandshakeResponse build_handshake_response(std::string_view component,
                                                        std::span<const std::string_view> capabilities,
                                                        std::string_view received_protocol);

}  // namespace tovrel::grpc_layer
